// Any bytes as the start of a TCP payload: the TLS hello check reads nothing beyond them, and
// its answer depends only on the bytes it documents (cutting the payload after the tenth byte
// changes nothing). The extended FTP arguments (EPSV replies, EPRT commands), which the same
// inspection parses from payload text, are fed the same bytes.
#include "driver/PortArguments.h"
#include "driver/SecureTransport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

using namespace skv::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(copy.get(), data, size);
    const FrameView payload(size ? copy.get() : nullptr, size);
    const bool hello = StartsTlsHello(payload);
    if (size > 10 && StartsTlsHello(payload.Prefix(10)) != hello)
        std::abort();
    if (hello && (size < 6 || data[0] != 0x16))
        std::abort();
    for (uint32_t port : {443u, 587u, 5222u})
        for (bool plain : {false, true}) {
            const uint8_t c = TlsConnectionClass(50000, port, plain);
            if (c > service::Mms)
                std::abort();
        }

    const std::string_view text(reinterpret_cast<const char*>(copy.get()), size);
    if (const auto port = ParseExtendedPassive(text); port && (*port == 0 || *port > 0xFFFF))
        std::abort();
    if (const auto args = ParseExtendedPort(text); args && (args->port == 0 || args->port > 0xFFFF))
        std::abort();
    return 0;
}
