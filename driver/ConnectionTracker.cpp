#include "driver/ConnectionTracker.h"

#include "driver/PortArguments.h"
#include "driver/SecureTransport.h"
#include "driver/ServiceTables.h"

#include <array>
#include <optional>
#include <string_view>

namespace skv::capture {

namespace {

constexpr PayloadWord kPassiveReply{'2', '2', '7', ' '};
constexpr PayloadWord kPortCommand{'P', 'O', 'R', 'T'};
constexpr size_t kPortArgumentOffset = 5; // after "PORT " and after "EPRT "
constexpr PayloadWord kExtendedPassiveReply{'2', '2', '9', ' '};
constexpr PayloadWord kExtendedPortCommand{'E', 'P', 'R', 'T'};

bool Has(uint8_t flags, uint8_t bits) {
    return (flags & bits) == bits;
}

bool IsOpeningSyn(uint8_t flags) {
    return (flags & (TCP_SYN | TCP_FIN | TCP_RST | TCP_ACK)) == TCP_SYN;
}

// The payload as text: the bytes [from, to) followed by a NUL, copied so that the capture
// itself is never written to.
class PayloadText {
public:
    PayloadText(const FrameView& payload, size_t from, size_t to) {
        for (size_t i = from; i < to && length_ < buffer_.size() - 1; ++i)
            buffer_[length_++] = char(payload.U8(i));
        buffer_[length_] = '\0';
    }
    std::string_view View() const { return {buffer_.data(), length_}; }

private:
    std::array<char, kMaxInspectedBytes + 1> buffer_{};
    size_t length_ = 0;
};

void DropFlow(ConnectionEntry& e, ExpectedFlowList& flows) {
    flows.Drop(e.expectedFlow);
    e.expectedFlow = ExpectedFlowList::kNone;
}

void RegisterFlow(ConnectionEntry& e, const ExpectedFlow& flow, ExpectedFlowList& flows) {
    e.expectedFlow = flows.Add(flow);
}

// An FTP announcement names one endpoint, address and port; a zero in either would be a
// wildcard, and a peer's "0,0,0,0,0,80" would claim every later port-80 connection on every
// adapter. Such announcements register nothing.
bool NamesOneEndpoint(const PortArguments& args) {
    return args.address != 0 && args.port != 0;
}

// "227 ... (h1,h2,h3,h4,p1,p2)": the server names the address the client will connect to.
void OnPassiveReply(ConnectionEntry& e, const FrameView& payload, ExpectedFlowList& flows) {
    DropFlow(e, flows);
    if (payload.Size() == 0)
        return;
    // The last payload byte (normally the line end) does not belong to the text.
    const PayloadText text(payload, 0, payload.Size() - 1);
    const std::string_view view = text.View().substr(0, text.View().find('\0'));
    const size_t open = view.find('(');
    if (open == std::string_view::npos)
        return;
    const auto args = ParsePortArguments(view.substr(open + 1));
    if (!args || !NamesOneEndpoint(*args))
        return;
    ExpectedFlow flow;
    flow.remoteAddress = args->address;
    flow.remotePort = args->port;
    flow.serviceClass = service::Ftp;
    RegisterFlow(e, flow, flows);
}

// "PORT h1,h2,h3,h4,p1,p2": the client names where the server shall connect to.
void OnPortCommand(ConnectionEntry& e, const FrameView& payload, ExpectedFlowList& flows) {
    DropFlow(e, flows);
    const PayloadText text(payload, kPortArgumentOffset, payload.Size());
    const auto args = ParsePortArguments(text.View());
    if (!args || !NamesOneEndpoint(*args))
        return;
    ExpectedFlow flow;
    flow.remoteAddress = e.key.remoteAddress;
    flow.localAddress = args->address;
    flow.localPort = args->port;
    flow.serviceClass = service::Ftp;
    RegisterFlow(e, flow, flows);
}

// A flow whose remote side is this connection's remote host, in the connection's family.
// Nothing when that address is zero: the record would cover every host.
std::optional<ExpectedFlow> FlowFromRemoteHost(const ConnectionEntry& e) {
    ExpectedFlow flow;
    flow.ipv6 = e.key.ipv6;
    flow.remoteAddress = e.key.remoteAddress;
    flow.remoteAddress6 = e.key.remoteAddress6;
    const bool zero = e.key.ipv6 ? e.key.remoteAddress6 == Ipv6Address{} : e.key.remoteAddress == 0;
    if (zero)
        return std::nullopt;
    return flow;
}

// "229 ... (|||port|)": the client will connect to the port on the host it is talking to.
void OnExtendedPassiveReply(ConnectionEntry& e, const FrameView& payload, ExpectedFlowList& flows) {
    DropFlow(e, flows);
    const PayloadText text(payload, 0, payload.Size());
    const size_t open = text.View().find('(');
    if (open == std::string_view::npos)
        return;
    const auto port = ParseExtendedPassive(text.View().substr(open + 1));
    auto flow = FlowFromRemoteHost(e);
    if (!port || !flow)
        return;
    flow->remotePort = *port;
    flow->serviceClass = service::Ftp;
    RegisterFlow(e, *flow, flows);
}

// "EPRT |family|address|port|": the server shall connect to the named address and port. An
// address of the other family than the control connection's cannot be matched and is ignored.
void OnExtendedPortCommand(ConnectionEntry& e, const FrameView& payload, ExpectedFlowList& flows) {
    DropFlow(e, flows);
    const PayloadText text(payload, kPortArgumentOffset, payload.Size());
    const auto args = ParseExtendedPort(text.View());
    auto flow = FlowFromRemoteHost(e);
    if (!args || !flow || args->ipv6 != e.key.ipv6)
        return;
    if (args->ipv6 ? args->address6 == Ipv6Address{} : args->address == 0)
        return;
    flow->localAddress = args->address;
    flow->localAddress6 = args->address6;
    flow->localPort = args->port;
    flow->serviceClass = service::Ftp;
    RegisterFlow(e, *flow, flows);
}

void InspectFtp(ConnectionEntry& e, const FrameView& payload, PayloadWord word,
                ExpectedFlowList& flows) {
    if (word == kPassiveReply)
        OnPassiveReply(e, payload, flows);
    else if (word == kPortCommand)
        OnPortCommand(e, payload, flows);
    else if (word == kExtendedPassiveReply)
        OnExtendedPassiveReply(e, payload, flows);
    else if (word == kExtendedPortCommand)
        OnExtendedPortCommand(e, payload, flows);
}

// Any datagram and any new connection between the two hosts belongs to the stream. With
// either address 0 (a forged source) the record would cover a whole side, so none is made.
void InspectRtsp(ConnectionEntry& e, ExpectedFlowList& flows) {
    DropFlow(e, flows);
    const bool zero =
        e.key.ipv6 ? e.key.remoteAddress6 == Ipv6Address{} || e.key.localAddress6 == Ipv6Address{}
                   : e.key.remoteAddress == 0 || e.key.localAddress == 0;
    if (zero)
        return;
    ExpectedFlow flow;
    flow.ipv6 = e.key.ipv6;
    flow.remoteAddress = e.key.remoteAddress;
    flow.localAddress = e.key.localAddress;
    flow.remoteAddress6 = e.key.remoteAddress6;
    flow.localAddress6 = e.key.localAddress6;
    flow.serviceClass = service::Rtsp;
    RegisterFlow(e, flow, flows);
}

void InspectPayload(ConnectionEntry& e, const SegmentSummary& s, ExpectedFlowList& flows) {
    if (!s.unfragmented || s.payload.Size() == 0)
        return;
    const PayloadWord word = UpperCaseWord(s.payload.Word(0));
    switch (e.serviceClass) {
    case service::Any: {
        const uint8_t inspected = e.side;
        e.side = uint8_t(inspected + 1);
        if (inspected >= kMaxPayloadInspections) {
            e.serviceClass = service::NotDetected;
            return;
        }
        const auto hit = KeywordClass(word);
        if (!hit) {
            // A TLS hello after plain text that named nothing is an upgrade of an unknown
            // protocol: only a port can tell its service then.
            if (StartsTlsHello(s.payload)) {
                e.serviceClass = TlsConnectionClass(e.key.remotePort, e.key.localPort,
                                                    e.plainText || inspected > 0);
                if (e.serviceClass != service::Any)
                    e.side = 0;
            }
            e.plainText = true;
            return;
        }
        e.serviceClass = KeywordTable[*hit].serviceClass;
        e.side = 0;
        if (e.serviceClass == service::Ftp)
            InspectFtp(e, s.payload, word, flows);
        return;
    }
    case service::Ftp:
        InspectFtp(e, s.payload, word, flows);
        return;
    case service::Rtsp:
        InspectRtsp(e, flows);
        return;
    default:
        return;
    }
}

// The handshake is over: an announced flow or the first payload bytes may name the service.
void FinishHandshake(ConnectionEntry& e, const SegmentSummary& s, ExpectedFlowList& flows) {
    e.side = 0;
    const ConnectionKey& k = e.key;
    const ExpectedFlow* f =
        k.ipv6 ? flows.FindMatch(k.remoteAddress6, k.remotePort, k.localAddress6, k.localPort)
               : flows.FindMatch(k.remoteAddress, k.remotePort, k.localAddress, k.localPort);
    if (f != nullptr)
        e.serviceClass = f->serviceClass;
    if (e.serviceClass == service::Any && s.payload.Size() != 0) {
        if (const auto hit = KeywordClass(s.payload.Word(0)))
            e.serviceClass = KeywordTable[*hit].serviceClass;
        else if (StartsTlsHello(s.payload))
            e.serviceClass = TlsConnectionClass(e.key.remotePort, e.key.localPort, false);
        e.plainText = e.serviceClass == service::Any;
    }
    e.state = ConnectionState::Established;
}

void Close(ConnectionEntry& e, const CaptureClock& clock) {
    // The close time is when the connection first became Closed.
    if (e.state != ConnectionState::Closed)
        e.closed = clock.SystemTime();
    e.state = ConnectionState::Closed;
}

void Transition(ConnectionEntry& e, const SegmentSummary& s, TrackerContext& ctx) {
    const uint8_t f = s.tcpFlags;
    const bool otherSide = s.direction != e.side;
    const bool finAck = Has(f, TCP_FIN | TCP_ACK);
    const bool ackOnly = Has(f, TCP_ACK) && !Has(f, TCP_SYN);
    switch (e.state) {
    case ConnectionState::SynSeen:
        if (Has(f, TCP_SYN | TCP_ACK) && otherSide) {
            e.state = ConnectionState::SynAckSeen;
            e.side = s.direction;
        } else if (finAck && !otherSide) {
            e.state = ConnectionState::FinSeen;
            e.side = s.direction;
        }
        break;
    case ConnectionState::SynAckSeen:
        if (ackOnly && otherSide) {
            e.state = ConnectionState::HandshakeDone;
            e.side = s.direction;
        }
        break;
    case ConnectionState::HandshakeDone:
        if (ackOnly)
            FinishHandshake(e, s, ctx.flows);
        break;
    case ConnectionState::Established:
        if (finAck) {
            e.side = s.direction;
            e.state = ConnectionState::FinSeen;
        }
        InspectPayload(e, s, ctx.flows);
        break;
    case ConnectionState::FinSeen:
        if (finAck)
            e.state = ConnectionState::SecondFinSeen;
        else if (Has(f, TCP_ACK))
            e.state = ConnectionState::FinAcked;
        break;
    case ConnectionState::FinAcked:
        if (finAck)
            e.state = ConnectionState::SecondFinSeen;
        break;
    case ConnectionState::SecondFinSeen:
        if (Has(f, TCP_ACK))
            Close(e, ctx.clock);
        break;
    case ConnectionState::Closed:
        break;
    }
}

void CountInto(ConnectionEntry& e, const SegmentSummary& s) {
    if (s.direction & DIR_IN) {
        e.bytesIn += s.frameLength;
        ++e.packetsIn;
    } else {
        e.bytesOut += s.frameLength;
        ++e.packetsOut;
    }
}

ConnectionKey KeyOf(const SegmentSummary& s) {
    ConnectionKey key{s.remoteAddress, s.localAddress, s.remotePort, s.localPort};
    key.ipv6 = s.ipv6;
    key.remoteAddress6 = s.remoteAddress6;
    key.localAddress6 = s.localAddress6;
    return key;
}

void Open(const SegmentSummary& s, uint8_t portClass, ConnectionTable& table, TrackerContext& ctx) {
    ConnectionEntry e;
    e.key = KeyOf(s);
    e.state = ConnectionState::SynSeen;
    e.side = s.direction;
    e.serviceClass = portClass;
    e.lastActivity = ctx.clock.Tick();
    e.openingDirection = s.arrivalDirection;
    e.created = ctx.clock.SystemTime();
    CountInto(e, s);
    // A full table (its limit reached, or no memory) remembers nothing; the segment is still
    // counted under its port class.
    table.Append(e);
}

} // namespace

uint8_t TrackSegment(const SegmentSummary& segment, uint8_t portClass, TrackerContext& context) {
    ConnectionTable& table =
        segment.ipv6 && context.table6 != nullptr ? *context.table6 : context.table;
    ConnectionEntry* e = table.Find(KeyOf(segment));
    if (e == nullptr) {
        if (IsOpeningSyn(segment.tcpFlags))
            Open(segment, portClass, table, context);
        return portClass;
    }
    CountInto(*e, segment);
    if (segment.tcpFlags & TCP_RST) {
        Close(*e, context.clock);
        return e->serviceClass;
    }
    Transition(*e, segment, context);
    e->lastActivity = context.clock.Tick();
    return e->serviceClass;
}

} // namespace skv::capture
