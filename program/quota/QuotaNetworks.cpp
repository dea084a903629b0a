#include "program/quota/QuotaNetworks.h"

namespace skv {

bool QuotaCountsOn(const TQuota& q, const TActiveNetworks& active) {
    if (!q.TiedToNetworks())
        return true;
    if (q.MeteredOnly && active.Metered)
        return true;
    for (const QString& name : q.Networks)
        if (active.Ssids.contains(name) || active.Connections.contains(name))
            return true;
    return false;
}

void TQuotaGate::Feed(int64_t recv, int64_t sent, bool counts) {
    const bool grew = FHasReading && recv >= FRecv && sent >= FSent;
    // Traffic between two feeds counts when the networks were active at both: a change of
    // network inside the interval is not attributed to the quota.
    if (grew && counts && FCounted) {
        FIn += recv - FRecv;
        FOut += sent - FSent;
    }
    FHasReading = true;
    FCounted = counts;
    FRecv = recv;
    FSent = sent;
}

void TQuotaGate::Restart() {
    FIn = FOut = 0;
}

} // namespace skv
