// The interface source of a Linux system: rtnetlink for interface counters (64-bit),
// addresses, default routes and neighbours; an ICMP datagram (or UDP discard) echo.
// Every request opens its own socket, so a reader always sees the network namespace of the
// calling thread.
#pragma once

#include "program/engine/InterfaceSource.h"

namespace skv {

class TNetlinkSource final : public TInterfaceSource {
public:
    bool Available() override;
    bool ReadTable(std::vector<TIfRow>& rows) override;
    bool ReadEntry(int ifIndex, TIfRow& row) override;
    bool ReadAdapters(std::vector<TOsAdapter>& adapters) override;
    bool ReadArpTable(std::vector<TArpRow>& rows) override;
    void SendEcho(uint32_t address, int timeoutMs) override;
    void Pause(int ms) override;
};

} // namespace skv
