// Which networks are active, and the traffic a quota tied to networks counts: only what its
// diagram counted while one of them was.
#pragma once

#include "program/conditions/Quota.h"

#include <QStringList>

#include <cstdint>

namespace skv {

struct TActiveNetworks {
    QStringList Ssids;       // Wi-Fi networks the machine is connected to
    QStringList Connections; // names of the active connections (NetworkManager's "id")
    bool Metered = false;    // one of them is metered
};

// Where the active networks come from; the program's source asks NetworkManager, tests script
// one.
class TNetworkSource {
public:
    virtual ~TNetworkSource() = default;
    virtual TActiveNetworks Active() const = 0;
};

class TScriptedNetworks final : public TNetworkSource {
public:
    TActiveNetworks Now;
    TActiveNetworks Active() const override { return Now; }
};

// True when traffic counts for the quota now: always for a quota tied to no network; else
// while a named SSID or connection is active (names compare exactly, as SSIDs do), or, for
// "metered connections only", while a metered one is.
bool QuotaCountsOn(const TQuota& quota, const TActiveNetworks& active);

// The amount of a tied quota: fed the diagram's running totals once a check, it adds their
// growth since the previous feed when the quota's networks were active at both feeds. A total
// that went down (the user reset the diagram) only starts a new reading.
class TQuotaGate {
public:
    void Feed(int64_t recv, int64_t sent, bool counts);
    // Forgets the amount (a new period); the next feed is a starting point.
    void Restart();
    int64_t In() const { return FIn; }
    int64_t Out() const { return FOut; }

private:
    bool FHasReading = false;
    bool FCounted = false; // the networks were active at the last feed
    int64_t FRecv = 0;
    int64_t FSent = 0;
    int64_t FIn = 0;
    int64_t FOut = 0;
};

} // namespace skv
