// The operating system's view of the network interfaces: 64-bit traffic counters, adapter
// addresses with their default gateways, the neighbour (ARP) table and the echo that makes
// the system learn a gateway's hardware address. Tests feed the engine through fakes.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

namespace skv {

using TMacAddress = std::array<uint8_t, 6>;

// One interface with its counters, as the kernel keeps them (64-bit, never reset by us).
struct TIfRow {
    int IfIndex = 0;
    QString Name;
    bool IsWAN = false; // point-to-point or without a link header (ppp, tun, wireguard, gre...)
    // A port of a bridge or bond (its frames show on the master as well).
    bool Enslaved = false;
    // The kernel's link kind (IFLA_INFO_KIND: "bridge", "veth", "wireguard", ...); empty for
    // a physical interface.
    QString Kind;
    // The other end of the link (a veth's peer) lives in another network namespace.
    bool PeerElsewhere = false;
    uint64_t InOctets = 0;
    uint64_t OutOctets = 0;
    uint64_t InPackets = 0;
    uint64_t OutPackets = 0;
};

// One interface's addressing: link address and IPv4 default gateways (network byte order).
struct TOsAdapter {
    int IfIndex = 0;
    QString Name;
    QString Description;
    TMacAddress Mac{};
    std::vector<uint32_t> Gateways;
};

struct TArpRow {
    int IfIndex = 0;
    uint32_t Address = 0; // network byte order
    std::array<uint8_t, 8> PhysAddr{};
};

// Whether "All adapters" counts an interface: each byte once, where it crosses the machine's
// edge. Physical interfaces and modems (ppp) do, bridge ports included; bridges, bonds, veth
// (but one whose peer is in another namespace and that is no bridge port: the namespace's
// uplink), tun/tap, WireGuard and other tunnels, VLANs, macvlan and the like do not, their
// bytes being counted where they enter or leave. `chosen`, when not empty, overrides the rule
// with the interfaces it names.
bool CountsInAllAdapters(const TIfRow& row, const QStringList& chosen);

class TInterfaceSource {
public:
    virtual ~TInterfaceSource() = default;
    // The counters can be read at all on this system.
    virtual bool Available() = 0;
    // Every interface except loopback, sorted by interface index; false when unreadable.
    virtual bool ReadTable(std::vector<TIfRow>& rows) = 0;
    // One interface by index; false when it is gone or unreadable.
    virtual bool ReadEntry(int ifIndex, TIfRow& row) = 0;
    virtual bool ReadAdapters(std::vector<TOsAdapter>& adapters) = 0;
    virtual bool ReadArpTable(std::vector<TArpRow>& rows) = 0;
    // Sends one echo request to an IPv4 address (network byte order) and waits at most
    // `timeoutMs` for the answer, which is not needed.
    virtual void SendEcho(uint32_t address, int timeoutMs) = 0;
    // Lets the system settle (between an echo and the ARP read, between Wi-Fi queries).
    virtual void Pause(int ms) = 0;
};

} // namespace skv
