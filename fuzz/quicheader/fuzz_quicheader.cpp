// Any bytes as a UDP payload: the QUIC header checks read nothing beyond them, a long header
// they accept has its connection identifiers within the datagram, and the class they give is
// web, DNS or none.
//
// Input: byte 0 picks the destination port (443, 853, 4433, 53); the rest is the payload.
#include "driver/SecureTransport.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace skv::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint32_t ports[] = {443, 853, 4433, 53};
    const uint32_t port = ports[data[0] & 3];
    const size_t n = size - 1;
    auto copy = std::make_unique<uint8_t[]>(n ? n : 1);
    if (n)
        std::memcpy(copy.get(), data + 1, n);
    const FrameView payload(n ? copy.get() : nullptr, n);

    if (IsQuicLongHeader(payload)) {
        const size_t dcil = copy[5];
        if (dcil > 20 || 7 + dcil > n || copy[6 + dcil] > 20 || 7 + dcil + copy[6 + dcil] > n)
            std::abort();
        if (IsQuicShortHeader(payload))
            std::abort();
    }
    const uint8_t c = QuicDatagramClass(payload, 50000, port);
    if (c != service::Any && c != service::Https && c != service::Domain)
        std::abort();
    if (port == 4433 && c == service::Domain)
        std::abort();
    return 0;
}
