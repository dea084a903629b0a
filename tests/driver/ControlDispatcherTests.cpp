// The control commands byte for byte: answers, record layouts, short inputs and outputs.
#include "driver/ControlDispatcher.h"
#include "tests/driver/CoreHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace skv::capture::test {
namespace {

// Records what the commands ask of the platform and answers adapter requests as scripted.
class FakeHost final : public ControlHost {
public:
    // The calls are kept in the order they arrive, so a test can compare which adapters were
    // asked, with which value and in what sequence.
    void ApplyReceiveMode(AdapterContext& adapter, bool promiscuous) override {
        modes.emplace_back(adapter.id, promiscuous);
    }
    // Copies the request's fields and data before answering, so a test can look at them after
    // Dispatch has returned. The answer is whatever the test put into reply; the request has no
    // influence on it.
    AdapterReply RequestAdapter(const AdapterContext& adapter,
                                const AdapterRequest& request) override {
        ++requests;
        lastAdapter = adapter.id;
        lastOid = request.oid;
        lastBuffer = request.bufferLength;
        lastData.assign(request.data.begin(), request.data.end());
        return reply;
    }

    std::vector<std::pair<uint32_t, bool>> modes;
    AdapterReply reply = AdapterReply::Data({0xAA, 0xBB});
    // Lets a test tell a request refused by the dispatcher's own checks (still 0) from one that
    // got as far as the adapter.
    int requests = 0;
    uint32_t lastAdapter = 0;
    uint32_t lastOid = 0;
    uint32_t lastBuffer = 0;
    Bytes lastData;
};

// Applications as a platform would list them: "other" first, then cgroups in order seen.
class FakeApplications final : public ApplicationsHost {
public:
    // Makes count entries in all, with "other" at index 0, so FakeApplications(3) stands for two
    // applications: "app.slice/app-1.scope" and "app.slice/app-2.scope".
    explicit FakeApplications(size_t count) {
        snapshot.source = ApplicationSource::Kernel;
        snapshot.daemonStart = 100;
        snapshot.snapshotTime = 200;
        for (size_t i = 0; i < count; ++i) {
            ApplicationEntry e;
            // The id equals the position in the snapshot, which lets the paging test find a lost,
            // repeated or misplaced record by comparing ids with indexes.
            e.cgroupId = i;
            e.bytesIn = 1000 + i;
            e.path = i == 0 ? "other" : "app.slice/app-" + std::to_string(i) + ".scope";
            snapshot.entries.push_back(e);
        }
    }
    ApplicationsSnapshot Applications() override {
        ++calls;
        return snapshot;
    }
    ApplicationsSnapshot snapshot;
    int calls = 0;
};

// An event that counts how often it was set and notes its release.
class CountingEvent final : public ControlEvent {
public:
    // Both counters belong to the test and are held by reference, so they must outlive the event:
    // its destructor still writes to released_.
    CountingEvent(std::atomic<int>& sets, std::atomic<int>& released)
        : sets_(sets), released_(released) {}
    ~CountingEvent() override { ++released_; }
    void Set() override { ++sets_; }

private:
    std::atomic<int>& sets_;
    std::atomic<int>& released_;
};

// Low byte first, whatever the machine's own byte order: 0x01020304 becomes 04 03 02 01.
Bytes Le32Bytes(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

struct DispatcherTest : ::testing::Test {
    // Sends input under the command code and returns the answer; an empty result means that the
    // dispatcher answered nothing. The event is moved into the request, so the test gives up
    // ownership even when the command turns out to be refused.
    Bytes Run(const Bytes& input, uint32_t out, std::unique_ptr<ControlEvent> event = nullptr) {
        ControlRequest request;
        request.code = kCodeCommand;
        request.input = input;
        request.outputLength = out;
        request.event = std::move(event);
        return dispatcher.Dispatch(std::move(request));
    }
    // Puts the command byte in front, so the parameters start at offset 1 without padding. The
    // 16-bit indexes and values of the short commands therefore lie at offsets 1 and 2, low byte
    // first: {0x10, 0} is 16.
    Bytes Cmd(ControlCommand c, Bytes parameters = {}) {
        parameters.insert(parameters.begin(), static_cast<uint8_t>(c));
        return parameters;
    }
    // Command 18 with its first index at offset 4.
    Bytes Stream(uint32_t first, uint32_t out) {
        // The three zero bytes fill offsets 1 to 3, which makes the shortest complete request
        // eight bytes long.
        Bytes in = {static_cast<uint8_t>(ControlCommand::ListConnections), 0, 0, 0};
        const auto f = Le32Bytes(first);
        in.insert(in.end(), f.begin(), f.end());
        return Run(in, out);
    }
    // Builds the 20-byte header with the command at 0, adapter at 4, OID at 8, length at 12 and
    // type at 16, then the data from 20 on. The length is passed apart from the data so that a
    // test can claim more bytes than it sends, or fewer. Mind the argument order: type comes
    // before length here but after it in the layout.
    Bytes Request(uint32_t adapter, uint32_t oid, uint32_t type, const Bytes& data, uint32_t length,
                  uint32_t out) {
        Bytes in(20, 0);
        in[0] = static_cast<uint8_t>(ControlCommand::AdapterRequest);
        PutLe32(in.data() + 4, adapter);
        PutLe32(in.data() + 8, oid);
        PutLe32(in.data() + 12, length);
        PutLe32(in.data() + 16, type);
        in.insert(in.end(), data.begin(), data.end());
        return Run(in, out);
    }
    // The opened control and the counter lock are temporaries that end with this statement, so the
    // test does not hold them when the next command runs.
    size_t RuleCount() { return harness.core.OpenControl().LockCounters().RuleCount(); }
    // A SYN from remote to this adapter opens one connection entry.
    void Open(uint32_t remoteIp, uint16_t remotePort) {
        harness.Send(
            TcpFrame({kPeerMac, remoteIp, remotePort}, {kOwnMac, Ip(10, 0, 0, 1), 3456}, TCP_SYN));
    }

    // The dispatcher is built from the three members above it. Members are constructed in
    // declaration order and destroyed in reverse, so it has to stay last.
    CoreHarness harness;
    FakeHost host;
    ControlState state;
    ControlDispatcher dispatcher{harness.core, host, state};
};

TEST_F(DispatcherTest, VersionBindsCompleteAndUnknownRequests) {
    EXPECT_EQ(Run(Cmd(ControlCommand::GetVersion), 4), (Bytes{0x12, 0x00, 0x08, 0x02}));
    EXPECT_EQ(Run(Cmd(ControlCommand::GetVersion), 3), Bytes{});

    // This request is told apart by its code alone: it carries no input, and the answer is the
    // state's number as four bytes. With room for three bytes it answers nothing rather than a cut
    // number.
    state.bindsComplete = 3;
    ControlRequest binds;
    binds.code = kCodeBindsComplete;
    binds.outputLength = 4;
    EXPECT_EQ(dispatcher.Dispatch(std::move(binds)), (Bytes{3, 0, 0, 0}));
    ControlRequest tooShort;
    tooShort.code = kCodeBindsComplete;
    tooShort.outputLength = 3;
    EXPECT_EQ(dispatcher.Dispatch(std::move(tooShort)), Bytes{});

    // The input would be answered under the command code, as the first check shows, so the empty
    // answer below can come from the other code alone.
    const Bytes version = Cmd(ControlCommand::GetVersion);
    ControlRequest otherCode;
    otherCode.code = 0x50000008;
    otherCode.input = version;
    otherCode.outputLength = 64;
    EXPECT_EQ(dispatcher.Dispatch(std::move(otherCode)), Bytes{});
    // With 64 bytes of room the output cannot be the reason for these empty answers. The inputs
    // are one without even a command byte, the byte 0x08 alone, and 0xFF followed by bytes that
    // could pass for parameters.
    EXPECT_EQ(Run({}, 64), Bytes{});
    EXPECT_EQ(Run({0x08}, 64), Bytes{});
    EXPECT_EQ(Run({0xFF, 1, 2, 3}, 64), Bytes{});
}

TEST_F(DispatcherTest, ShortRequestsAnswerNothingAndChangeNothing) {
    const Bytes rule(kFilterRuleSize, 0);
    // One rule has to exist before the short requests run. A removal that took the missing half of
    // its index as 0 would then delete rule 0, and RuleCount would show it.
    ASSERT_EQ(Run(Cmd(ControlCommand::AddRule, rule), 4), (Bytes{0, 0, 0, 0}));
    Bytes shortRule = Cmd(ControlCommand::AddRule, rule);
    shortRule.pop_back();

    struct Case {
        const char* what;
        Bytes input;
        uint32_t out;
    };
    // The inputs are cut close to the limit: an index or value has one byte of its two, the stream
    // request 7 bytes of 8, the event request three of its four handle bytes. Bytes(19, 23) is 19
    // bytes of the value 23, one less than the 20-byte header. The second case is complete on
    // input but has room for only three bytes of answer, and the rule must then not be added at
    // all.
    const Case cases[] = {
        {"rule one byte short", shortRule, 4},
        {"rule without room for its index", Cmd(ControlCommand::AddRule, rule), 3},
        {"remove without its index", Cmd(ControlCommand::RemoveRule, {0}), 0},
        {"reset without its index", Cmd(ControlCommand::ResetCounters, {0xFF}), 0},
        {"read without its index", Cmd(ControlCommand::ReadCounters, {0xFF}), 16},
        {"promiscuous without its value", Cmd(ControlCommand::SetPromiscuous, {1}), 0},
        {"socket processing without its value", Cmd(ControlCommand::SetSocketProcessing, {0}), 0},
        {"stream without its first index", Cmd(ControlCommand::ListConnections, {0, 0, 0, 0, 0, 0}),
         4096},
        {"event without its handle", Cmd(ControlCommand::SetNotificationEvent, {1, 0, 0}), 0},
        {"adapter request header cut", Bytes(19, 23), 64},
    };
    // Gives the socket processing case something to destroy: switching it off empties the
    // connections, so a short request that was obeyed would be seen in the count at the end.
    Open(Ip(10, 0, 0, 9), 80);
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.input, c.out), Bytes{}) << c.what;
        EXPECT_EQ(RuleCount(), 1u) << c.what;
    }
    // Checked once after the loop, since a single case that got through would leave its mark in
    // the recorded modes, the request counter or the state.
    EXPECT_TRUE(host.modes.empty());
    EXPECT_EQ(host.requests, 0);
    EXPECT_EQ(state.promiscuous, 0u);
    EXPECT_EQ(harness.Connections(), 1u); // socket processing still on
}

TEST_F(DispatcherTest, AddedRulesAnswerTheirIndexAndAnAllZeroRuleMatchesNothing) {
    const Bytes zero = Cmd(ControlCommand::AddRule, Bytes(kFilterRuleSize, 0));
    // Four bytes of room are just enough for the index. The next call offers 64 and still gets
    // four, so the answer's length does not depend on spare room.
    EXPECT_EQ(Run(zero, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Run(zero, 64), (Bytes{1, 0, 0, 0}));
    harness.Send(
        TcpFrame({kPeerMac, Ip(10, 0, 0, 9), 80}, {kOwnMac, Ip(10, 0, 0, 1), 3456}, TCP_SYN));
    // Totals and both rules, 16 bytes each: only the totals saw the frame.
    const Bytes all = Run(Cmd(ControlCommand::ReadAndResetCounters), 4096);
    // 48 bytes are three records of 16: the totals first, then rule 0 and rule 1. The first word
    // of the totals is the number of packets in.
    ASSERT_EQ(all.size(), 48u);
    EXPECT_EQ(GetLe32(all.data()), 1u);
    EXPECT_EQ(Bytes(all.begin() + 16, all.end()), Bytes(32, 0));

    // Removing index 0 of two rules leaves one, which gives ClearRules below something to clear.
    Run(Cmd(ControlCommand::RemoveRule, {0, 0}), 0);
    EXPECT_EQ(RuleCount(), 1u);
    Run(Cmd(ControlCommand::ClearRules), 0);
    EXPECT_EQ(RuleCount(), 0u);
}

TEST_F(DispatcherTest, RulesStopAt4096) {
    const Bytes rule = Cmd(ControlCommand::AddRule, Bytes(kFilterRuleSize, 0));
    // The indexes are handed out in sequence, 0 to 4095, so a skipped or repeated one fails at the
    // call where it happens.
    for (uint32_t i = 0; i < kMaxRules; ++i)
        ASSERT_EQ(Run(rule, 4), Le32Bytes(i));
    // A full list is reported as index 0xFFFFFFFF in the usual four bytes, not as an empty answer.
    // A caller can thus tell it from a request that was too short.
    EXPECT_EQ(Run(rule, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(RuleCount(), kMaxRules);
    // Every counter record still comes back; a freed place can be taken again.
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadAndResetCounters), 1 << 20).size(),
              (kMaxRules + 1) * kCountersRecordSize);
    // Removes the rule at index 16. The next rule is answered 4095 and not 16: it goes to the end
    // of the list, and the freed index is not handed out for it. After that the list is full
    // again.
    Run(Cmd(ControlCommand::RemoveRule, {0x10, 0}), 0);
    EXPECT_EQ(Run(rule, 4), Le32Bytes(kMaxRules - 1));
    EXPECT_EQ(Run(rule, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(DispatcherTest, CountersAreAnsweredOnlyAsFarAsTheyFit) {
    // The padded size is what the byte counter is compared with, so the frame is kept in a
    // variable and sent again further down.
    const Bytes frame = Padded(ArpFrame(kPeerMac));
    harness.Send(frame);
    // 15 bytes hold no record, and nothing is reset.
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadAndResetCounters), 15), Bytes{});
    // The first of the four words counts packets in, the second bytes in. Both still hold the one
    // frame because the call with 15 bytes of room left the counters alone.
    const Bytes totals = Run(Cmd(ControlCommand::ReadAndResetCounters), 16);
    Bytes expected(16, 0);
    PutLe32(expected.data(), 1);
    PutLe32(expected.data() + 4, uint32_t(frame.size()));
    EXPECT_EQ(totals, expected);
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadAndResetCounters), 16), Bytes(16, 0)); // zeroed

    harness.Send(frame);
    // Index 0xFFFF names the totals instead of a rule. Unlike ReadAndResetCounters this command
    // leaves the values standing, hence the same answer twice; zeroing them takes ResetCounters
    // with the same index.
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadCounters, {0xFF, 0xFF}), 15), Bytes{});
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadCounters, {0xFF, 0xFF}), 16), expected);
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadCounters, {0xFF, 0xFF}), 16), expected); // not reset
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadCounters, {0, 0}), 16), Bytes{});        // no rule 0
    Run(Cmd(ControlCommand::ResetCounters, {0xFF, 0xFF}), 0);
    EXPECT_EQ(Run(Cmd(ControlCommand::ReadCounters, {0xFF, 0xFF}), 16), Bytes(16, 0));
}

// The list is a 32-bit count followed by records of 80 bytes: id at 0, name at 4 in a field of 64
// bytes, MAC at 68 and the WAN flag at 76. Bytes that no field fills are expected to be zero.
TEST_F(DispatcherTest, AdapterRecordsAreLaidOutByteForByte) {
    harness.adapter->name = std::string(70, 'n'); // longer than the record's field
    auto wan = std::make_shared<AdapterContext>();
    // Four different bytes, so a swapped byte order in the id would show.
    wan->id = 0x01020304;
    wan->name = "tun0";
    wan->wan = true;
    ASSERT_TRUE(harness.core.AttachAdapter(wan));

    const Bytes list = Run(Cmd(ControlCommand::ListAdapters), 4096);
    ASSERT_EQ(list.size(), 4u + 2 * kAdapterRecordSize);
    Bytes first(kAdapterRecordSize, 0);
    first[0] = kAdapterId;
    std::fill(first.begin() + 4, first.begin() + 4 + 63, 'n'); // 63 characters and the NUL
    std::copy(kOwnMac.begin(), kOwnMac.end(), first.begin() + 68);
    Bytes second(kAdapterRecordSize, 0);
    PutLe32(second.data(), 0x01020304);
    std::copy_n("tun0", 4, second.begin() + 4);
    second[76] = 1;
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Bytes(list.begin() + 4, list.begin() + 84), first);
    EXPECT_EQ(Bytes(list.begin() + 84, list.end()), second);

    // The count always, then only whole records.
    EXPECT_EQ(Run(Cmd(ControlCommand::ListAdapters), 83).size(), 4u);
    // 163 bytes are one short of 4 + 2 × 80, so the second record is left out whole. The count in
    // front still says two, which is how a caller learns that its buffer was too small.
    EXPECT_EQ(Run(Cmd(ControlCommand::ListAdapters), 163).size(), 84u);
    EXPECT_EQ(Run(Cmd(ControlCommand::ListAdapters), 3), Bytes{});
    // With no adapter attached the answer is empty, not a count of zero.
    harness.core.DetachAdapter(*harness.adapter);
    harness.core.DetachAdapter(*wan);
    EXPECT_EQ(Run(Cmd(ControlCommand::ListAdapters), 4096), Bytes{});
}

// The wide fields are given values whose bytes all differ, so a field that is swapped, shifted or
// cut to 32 bits changes the result.
TEST(ControlRecords, ConnectionRecordLayout) {
    ConnectionEntry e;
    e.key = {0x0A000009, 0x0A000001, 80, 3456};
    e.state = ConnectionState::Established;
    e.side = 2;
    e.serviceClass = service::NotDetected;
    e.lastActivity = 0x11223344;
    e.openingDirection = DIR_OUT;
    e.bytesIn = 0x0102030405060708;
    e.bytesOut = 0x1112131415161718;
    e.packetsIn = 5;
    e.packetsOut = 6;
    e.created = 0x2122232425262728;
    e.closed = 0x3132333435363738;
    e.expectedFlow = 99; // never part of the record
    // Filled with 0xEE rather than zero, so that the encoder has to write the gaps itself. Offsets
    // 19, 28 to 31 and 72 to 79 are expected to be 0, and one left untouched would still read
    // 0xEE.
    Bytes r(kConnectionRecordSize, 0xEE);
    EncodeConnectionRecord(e, std::span<uint8_t, kConnectionRecordSize>(r.data(), r.size()));
    // Each address and port takes four bytes, so the local port 3456 (0x0D80) is 80 0D 00 00 at
    // offset 12. State, side and service class are single bytes at 16 to 18, and the 64-bit
    // numbers start at 32, 40, 56 and 64, low byte first.
    const Bytes expected = {0x09, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x0A, 80,   0,    0,    0,
                            0x80, 0x0D, 0,    0,    4,    2,    0xFF, 0,    0x44, 0x33, 0x22, 0x11,
                            0x02, 0,    0,    0,    0,    0,    0,    0,    0x08, 0x07, 0x06, 0x05,
                            0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                            5,    0,    0,    0,    6,    0,    0,    0,    0x28, 0x27, 0x26, 0x25,
                            0x24, 0x23, 0x22, 0x21, 0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,
                            0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(r, expected);
}

TEST_F(DispatcherTest, StreamOfTwoAdaptersWithoutConnectionsIs48Bytes) {
    auto second = std::make_shared<AdapterContext>();
    second->id = 9;
    ASSERT_TRUE(harness.core.AttachAdapter(second));
    // An adapter without connections takes 20 bytes, its id and 16 zero bytes, and the stream ends
    // with two more words: 2 × 20 + 8 = 48. The second id therefore lies at offset 20.
    Bytes expected(48, 0);
    expected[0] = kAdapterId;
    expected[20] = 9;
    EXPECT_EQ(Stream(0, 4096), expected);
    // Too small for even the stream's end: nothing, rather than a write past the output.
    EXPECT_EQ(Stream(0, 7), Bytes{});
}

// The dispatcher is handed the caller's output length as it stands; a length of 4 GiB once
// reserved 4 GiB for a page of one record (found by the dispatcher's fuzz target).
TEST_F(DispatcherTest, AHugeOutputLengthReservesNoMoreThanTheLargestPage) {
    Open(Ip(10, 0, 0, 9), 80);
    const Bytes whole = Stream(0, 4096);
    // 2 MiB and one byte less than 4 GiB. Both must give the same bytes as a 4 KiB output, and the
    // capacity is checked as well, because the size alone would not show memory reserved and left
    // unused.
    for (const uint32_t out : {uint32_t(1) << 21, 0xFFFFFFFFu}) {
        const Bytes s = Stream(0, out);
        EXPECT_EQ(s, whole);
        EXPECT_LE(s.capacity(), size_t(1) << 20);
    }
}

TEST_F(DispatcherTest, StreamRecordsCarryTheEntries) {
    Open(Ip(10, 0, 0, 9), 80);
    const Bytes s = Stream(0, 4096);
    // Adapter id, one record, the 16 bytes that close the adapter and the 8 that close the stream
    // make 108 bytes. The record starts at offset 4, so the offsets below are those of the record
    // layout plus 4.
    ASSERT_EQ(s.size(), 4u + kConnectionRecordSize + 16 + 8);
    EXPECT_EQ(GetLe32(s.data()), kAdapterId);
    EXPECT_EQ(GetLe32(s.data() + 4), Ip(10, 0, 0, 9));
    EXPECT_EQ(GetLe32(s.data() + 8), Ip(10, 0, 0, 1));
    EXPECT_EQ(GetLe32(s.data() + 12), 80u);
    EXPECT_EQ(GetLe32(s.data() + 16), 3456u);
    EXPECT_EQ(s[20], 1);                   // SynSeen
    EXPECT_EQ(s[22], service::Http);       // by the port
    EXPECT_EQ(s[28], DIR_IN);              // opening direction
    EXPECT_EQ(GetLe32(s.data() + 52), 1u); // packets in
    // Compares the low 32 bits of the creation time, which starts at record offset 56. The test
    // has not advanced the clock, so the time is still the harness's start.
    EXPECT_EQ(GetLe32(s.data() + 60), uint32_t(CaptureClock::kUnixEpochAsFileTime));
    EXPECT_EQ(Bytes(s.begin() + 84, s.end()), Bytes(24, 0));
}

TEST_F(DispatcherTest, StreamPagesResumeWhereTheyStopped) {
    // Port and last address byte run together, so the five connections have five different keys.
    for (uint16_t port = 1; port <= 5; ++port)
        Open(Ip(10, 0, 1, uint8_t(port)), uint16_t(5000 + port));
    const Bytes whole = Stream(0, 4096);
    // 4 + 5 × 80 + 24 = 428 bytes, far below the output length, so this one page can serve as the
    // reference for the joined pages.
    ASSERT_EQ(whole.size(), 4u + 5 * kConnectionRecordSize + 24);
    EXPECT_EQ(GetLe32(whole.data() + whole.size() - 4), 0u); // complete

    // 200 bytes hold two records: 4 + 112 < 200 and 84 + 112 < 200, but not 164 + 112.
    Bytes records;
    uint32_t first = 0;
    std::vector<uint32_t> resumes;
    do {
        const Bytes page = Stream(first, 200);
        ASSERT_LE(page.size(), 200u);
        // Takes off the adapter id and the 24 closing bytes: a page with two records has 188
        // bytes, and 160 / 80 = 2.
        const size_t count = (page.size() - 4 - 24) / kConnectionRecordSize;
        EXPECT_LE(count, 2u);
        records.insert(records.end(), page.begin() + 4,
                       page.begin() + 4 + long(count * kConnectionRecordSize));
        // The 16 bytes closing the adapter and the first of the stream's two last words are zero
        // on a partial page too; just the last word tells it from the final one.
        EXPECT_EQ(Bytes(page.end() - 24, page.end() - 4), Bytes(20, 0));
        first = GetLe32(page.data() + page.size() - 4);
        resumes.push_back(first);
    } while (first != 0 && resumes.size() < 10);
    // Five records at two per page give pages of 2, 2 and 1. The resume index is the number of the
    // next entry to send, and 0 means that nothing is left. The limit of ten pages above keeps a
    // stream that does not advance from looping forever.
    EXPECT_EQ(resumes, (std::vector<uint32_t>{2, 4, 0}));
    EXPECT_EQ(records, Bytes(whole.begin() + 4, whole.end() - 24));
    // A first index past every entry gives the adapters' frames alone.
    EXPECT_EQ(Stream(5, 4096).size(), 4u + 16 + 8);
}

TEST_F(DispatcherTest, StreamStopsBeforeAnAdapterThatDoesNotFit) {
    auto second = std::make_shared<AdapterContext>();
    second->id = 9;
    ASSERT_TRUE(harness.core.AttachAdapter(second));
    Open(Ip(10, 0, 1, 1), 5001);
    // After the first adapter (4 + 80 + 16 bytes) fewer than 28 bytes are left.
    const Bytes s = Stream(0, 127);
    // The 28 bytes are an id, the 16 closing bytes and the stream's last two words. 127 - 100
    // leaves 27, so the second adapter is left out entirely, without even its id; with 128 bytes
    // it would have fitted exactly.
    ASSERT_EQ(s.size(), 4u + 80 + 16 + 8);
    EXPECT_EQ(GetLe32(s.data() + s.size() - 4), 1u); // the second adapter's entries start at 1
}

TEST_F(DispatcherTest, ConnectionWithRemoteAddressZeroIsSkippedButNumbered) {
    Open(0, 80); // a SYN from 0.0.0.0: bucket 0, so the first entry of the stream
    Open(Ip(10, 0, 1, 1), 5001);
    Open(Ip(10, 0, 1, 2), 5002);
    const Bytes whole = Stream(0, 4096);
    // Three entries are open but only two records come out. The next two checks make sure that
    // neither of them carries remote address 0.
    ASSERT_EQ(whole.size(), 4u + 2 * kConnectionRecordSize + 24);
    EXPECT_NE(GetLe32(whole.data() + 4), 0u);
    EXPECT_NE(GetLe32(whole.data() + 84), 0u);
    // One record per page: the first page skips entry 0, writes entry 1, resumes at 2.
    const Bytes page = Stream(0, 117);
    // 117 is the smallest output that takes a record after the adapter id, since 4 + 112 has to be
    // less than it. The resume index is 2 although one record was sent: the skipped entry keeps
    // number 0, and counting it is what keeps later indexes pointing at the right entries.
    ASSERT_EQ(page.size(), 4u + kConnectionRecordSize + 24);
    EXPECT_EQ(GetLe32(page.data() + page.size() - 4), 2u);
}

// The stream as every page was made before pages resumed from cursors: the whole stream
// walked from its start, entries below the first index skipped.
Bytes WalkedStream(CaptureCore& core, uint32_t first, uint32_t out) {
    // The control and the counter lock are held for the whole walk and let go on return, before
    // the test asks the dispatcher for the same page.
    auto control = core.OpenControl();
    auto counters = control.LockCounters();
    const auto& adapters = control.Adapters();
    Bytes answer;
    // Eight bytes are the two words that end a stream. Without room for them, or without adapters,
    // there is no page at all.
    if (adapters.empty() || out < 8)
        return answer;
    const auto word = [&](uint32_t v) {
        const auto b = Le32Bytes(v);
        answer.insert(answer.end(), b.begin(), b.end());
    };
    // The number runs on across adapters, so an index names one entry of the whole stream. The
    // resume index stays 0 unless the walk stops early.
    uint32_t number = 0, resume = 0;
    for (const auto& adapter : adapters) {
        if (out - answer.size() < 28) {
            resume = number;
            break;
        }
        word(adapter->id);
        bool full = false;
        for (const auto& entry : adapter->connections) {
            // Entries already sent and entries with remote address 0 are both passed over but
            // still counted, which keeps the numbering the same for any first index.
            if (number < first || entry.key.remoteAddress == 0) {
                ++number;
                continue;
            }
            // The bound is strict and larger than what is then written. Directly after an adapter
            // id an output of 116 bytes takes no record and one of 117 does, though the finished
            // page has 108. The dispatcher's pages must stop at the same entry, so the number
            // matters to the byte.
            if (answer.size() + 112 >= out) {
                resume = number;
                full = true;
                break;
            }
            Bytes record(kConnectionRecordSize);
            EncodeConnectionRecord(entry,
                                   std::span<uint8_t, kConnectionRecordSize>(record.data(), 80));
            answer.insert(answer.end(), record.begin(), record.end());
            ++number;
        }
        // The 16 zero bytes close the adapter even when the page filled up in the middle of its
        // entries, which is why the check for a full page comes after them.
        answer.resize(answer.size() + 16, 0);
        if (full)
            break;
    }
    word(0);
    word(resume);
    return answer;
}

// Pages that resume from where the last one stopped are byte for byte the pages of the walk
// from the start: three callers paging at once with their own page sizes, connections coming
// and going between pages, a second adapter, indexes no page answered, and an entry whose
// remote address is 0.
TEST_F(DispatcherTest, StreamPagesFromCursorsAreThePagesOfTheWholeWalk) {
    auto second = std::make_shared<AdapterContext>();
    second->id = 9;
    second->name = "eth1";
    ASSERT_TRUE(harness.core.AttachAdapter(second));
    uint32_t opened = 0;
    const auto openMore = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++opened)
            Open(Ip(10, uint8_t(opened >> 16), uint8_t(opened >> 8), uint8_t(opened)),
                 uint16_t(1024 + opened % 50000));
    };
    Open(0, 80);
    openMore(3000);
    struct Caller {
        uint32_t out;
        uint32_t first = 0;
        int pages = 0;
    };
    // Three output lengths make the callers stop at different entries, so their resume points do
    // not coincide by habit.
    std::vector<Caller> callers = {{4096}, {1000}, {65536}};
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        // The callers take turns, so two pages for others come between any two pages of the same
        // caller. A dispatcher that remembered just the latest position could not continue from
        // it.
        Caller& c = callers[size_t(round) % callers.size()];
        // Walked immediately before the dispatcher is asked, with no change to the table in
        // between, so any difference comes from how the page was found.
        const Bytes expected = WalkedStream(harness.core, c.first, c.out);
        ASSERT_EQ(Stream(c.first, c.out), expected) << "round " << round << " first " << c.first;
        ++compared;
        // Continues from the last word of the page. A finished stream gives 0 there, and the
        // caller starts over, now on a table that may have changed.
        c.first = GetLe32(expected.data() + expected.size() - 4);
        ++c.pages;
        // Over 400 rounds each of the two changes happens ten times. They fall between pages,
        // while the callers still hold indexes from before the change.
        switch (round % 40) {
        case 13:
            openMore(7); // appended at their chains' ends
            break;
        case 27: {
            // The connections so far age out, those opened now stay.
            harness.clock.AdvanceTicks(kOtherIdleTicks + 1);
            // Opened after the clock has moved and before ageing runs. In the other order they
            // would be as old as the rest, or not there yet when the table shrinks.
            openMore(500);
            EXPECT_GT(harness.core.OpenControl().LockCounters().AgeConnections(), 0u);
            break;
        }
        default:
            break;
        }
    }
    EXPECT_EQ(compared, 400);
    // Indexes asked for out of the blue, with no earlier page ending there. The last ageing, in
    // round 387, leaves the 500 connections opened with it, so 499 is the last entry and 100000
    // lies past the end.
    for (const uint32_t first : {1u, 77u, 499u, 100000u})
        EXPECT_EQ(Stream(first, 4096), WalkedStream(harness.core, first, 4096)) << first;
}

TEST_F(DispatcherTest, SocketProcessingOffEmptiesTheConnections) {
    Open(Ip(10, 0, 1, 1), 5001);
    // Switching on what is already on must leave the existing connection alone; the count of 1
    // shows that the command itself does not clear the table.
    Run(Cmd(ControlCommand::SetSocketProcessing, {1, 0}), 0);
    EXPECT_EQ(harness.Connections(), 1u);
    Run(Cmd(ControlCommand::SetSocketProcessing, {0, 0}), 0);
    EXPECT_EQ(harness.Connections(), 0u);
    // The adapter is still listed after its entries are gone: 28 bytes, the same as for one that
    // never had any.
    EXPECT_EQ(Stream(0, 4096).size(), 4u + 16 + 8);
}

TEST_F(DispatcherTest, PromiscuousIsAppliedToEveryListedAdapter) {
    auto second = std::make_shared<AdapterContext>();
    second->id = 9;
    ASSERT_TRUE(harness.core.AttachAdapter(second));
    Run(Cmd(ControlCommand::SetPromiscuous, {1, 0}), 0);
    EXPECT_EQ(state.promiscuous, 1u);
    Run(Cmd(ControlCommand::SetPromiscuous, {0, 0}), 0);
    EXPECT_EQ(state.promiscuous, 0u);
    using Mode = std::pair<uint32_t, bool>;
    // One flat list checks number, order and value at once: both adapters in listing order for the
    // first command, then both again for the second.
    EXPECT_EQ(host.modes,
              (std::vector<Mode>{{kAdapterId, true}, {9, true}, {kAdapterId, false}, {9, false}}));
}

TEST_F(DispatcherTest, AdapterRequestChecksAndReplies) {
    namespace st = request_status;
    const uint32_t rssi = oid::Wireless80211Rssi;
    // The cases fill these fields by position. The data and its claimed length are separate, as in
    // Request, and reachesAdapter tells a refusal by the dispatcher from an answer that the
    // adapter gave.
    struct Case {
        const char* what;
        uint32_t adapter, oid, type;
        Bytes data;
        uint32_t length, out;
        AdapterReply reply;
        Bytes expected;
        bool reachesAdapter;
    };
    // The cases that stop before the adapter answer a bare status of four bytes, or nothing with
    // room for three. A reply has a header of status and length, so 16 bytes of output leave 8 for
    // data and a length of 9 is refused. An output of 10 leaves 2: six bytes of data then give the
    // same answer as an adapter reporting a short buffer, a status and the length 6 without data.
    // Any other failure, like the last case, is the status alone.
    const Case cases[] = {
        {"unknown adapter", 99, rssi, 0, {}, 0, 64, {}, {0x06, 0x00, 0x01, 0xC0}, false},
        {"no room for a status", 99, rssi, 0, {}, 0, 3, {}, {}, false},
        {"OID 0", kAdapterId, 0, 0, {}, 0, 64, {}, Le32Bytes(st::NotRecognized), false},
        {"type above 2", kAdapterId, rssi, 3, {}, 0, 64, {}, Le32Bytes(st::NotRecognized), false},
        {"data beyond the input",
         kAdapterId,
         rssi,
         0,
         {1, 2},
         3,
         64,
         {},
         Le32Bytes(st::NotRecognized),
         false},
        {"data beyond the output",
         kAdapterId,
         rssi,
         0,
         Bytes(9, 1),
         9,
         16,
         {},
         Le32Bytes(st::NotRecognized),
         false},
        {"output below the reply's header",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         7,
         {},
         Le32Bytes(st::NotRecognized),
         false},
        {"set refused",
         kAdapterId,
         rssi,
         1,
         {1, 2, 3, 4},
         4,
         64,
         {},
         Le32Bytes(st::NotSupported),
         false},
        {"success",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         64,
         AdapterReply::Data({0xC4, 0xFF, 0xFF, 0xFF}),
         {0, 0, 0, 0, 4, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF},
         true},
        {"statistics query",
         kAdapterId,
         rssi,
         2,
         {},
         0,
         64,
         AdapterReply::Data({7}),
         {0, 0, 0, 0, 1, 0, 0, 0, 7},
         true},
        {"more written than fits",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         10,
         AdapterReply::Data(Bytes(6, 1)),
         {0x16, 0x00, 0x01, 0xC0, 6, 0, 0, 0},
         true},
        {"buffer too short",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         10,
         {st::BufferTooShort, 6, {}},
         {0x16, 0x00, 0x01, 0xC0, 6, 0, 0, 0},
         true},
        {"invalid length",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         10,
         {st::InvalidLength, 4, {}},
         {0x14, 0x00, 0x01, 0xC0, 4, 0, 0, 0},
         true},
        {"other status",
         kAdapterId,
         rssi,
         0,
         {},
         0,
         64,
         AdapterReply::Status(st::RequestAborted),
         {0x0C, 0x00, 0x01, 0xC0},
         true},
    };
    for (const auto& c : cases) {
        // Reset for each case, so the check below sees the calls of this case and not the sum so
        // far.
        host.requests = 0;
        host.reply = c.reply;
        EXPECT_EQ(Request(c.adapter, c.oid, c.type, c.data, c.length, c.out), c.expected) << c.what;
        EXPECT_EQ(host.requests, c.reachesAdapter ? 1 : 0) << c.what;
    }

    host.reply = AdapterReply::Data({});
    // An OID that is just a number must reach the adapter unchanged. Four bytes are sent but the
    // length says 2, so the adapter is given the first two and the rest is dropped.
    Request(kAdapterId, 0x12345678, 0, {9, 8, 7, 6}, 2, 40);
    EXPECT_EQ(host.lastOid, 0x12345678u);
    EXPECT_EQ(host.lastBuffer, 32u); // the output less the reply's two words
    EXPECT_EQ(host.lastData, (Bytes{9, 8}));

    // The same request as the first case of the table, which got a status. With no adapter
    // attached there is not even that.
    harness.core.DetachAdapter(*harness.adapter);
    EXPECT_EQ(Request(99, rssi, 0, {}, 0, 64), Bytes{}); // no adapter listed at all
}

TEST_F(DispatcherTest, NotificationEventIsHeldReplacedAndReleased) {
    // These counters are locals, while state belongs to the fixture and outlives them. The last
    // event therefore has to be released before the test body ends, or its destructor would write
    // to counters that are gone.
    std::atomic<int> sets{0}, released{0};
    const auto event = [&] { return std::make_unique<CountingEvent>(sets, released); };
    const Bytes hold = Cmd(ControlCommand::SetNotificationEvent, {1, 0, 0, 0});
    const Bytes holdNone = Cmd(ControlCommand::SetNotificationEvent, {0, 0, 0, 0});

    Run(hold, 0, event());
    state.event.Signal();
    EXPECT_EQ(sets, 1);
    Run(hold, 0, event()); // replaces: the first is released
    EXPECT_EQ(released, 1);
    // Two releases at once, 1 to 3: the event held so far and the one that came with this request.
    Run(holdNone, 0, event()); // handle 0: holds none, whatever came along
    EXPECT_EQ(released, 3);
    EXPECT_FALSE(state.event.Holding());
    state.event.Signal();
    EXPECT_EQ(sets, 1);

    // A short request changes nothing in the holder, yet the event that came with it is released,
    // which is the step from 3 to 4. The one held before stays.
    Run(hold, 0, event());
    Run(Cmd(ControlCommand::SetNotificationEvent, {1, 0, 0}), 0, event()); // short
    EXPECT_TRUE(state.event.Holding());
    EXPECT_EQ(released, 4);
    Run(hold, 0); // a handle without an event object: holds none
    EXPECT_FALSE(state.event.Holding());
    // Six events were made in this test. The held one went at the request without an event object
    // (5), and this last one goes with the clear command (6), so none is left over.
    Run(hold, 0, event());
    Run(Cmd(ControlCommand::ClearNotificationEvent), 0);
    EXPECT_FALSE(state.event.Holding());
    EXPECT_EQ(released, 6);
}

TEST(NotificationEvent, AReleasedEventIsNeverSet) {
    // Setting races with replacing and releasing; a set after release would touch a freed
    // event, which the address sanitizer reports.
    struct Checked final : ControlEvent {
        explicit Checked(std::atomic<int>& live) : live(live) { ++live; }
        ~Checked() override {
            // Marks the object before its memory goes, so a Set that overlaps the destructor can
            // fail the expectation in Set even where no sanitizer is running.
            alive = false;
            --live;
        }
        void Set() override { EXPECT_TRUE(alive); }
        std::atomic<int>& live;
        bool alive = true;
    };
    // Declared before the holder and so destroyed after it: an event still held when the test ends
    // early can count itself down.
    std::atomic<int> live{0};
    NotificationEvent holder;
    std::atomic<bool> done{false};
    // Signals without a pause, so that many of the calls fall into the moment when the other
    // thread swaps or drops the event.
    std::thread setter([&] {
        while (!done)
            holder.Signal();
    });
    // Mixes both ways of losing an event: in two of three rounds the next Hold replaces it, in the
    // third Release drops it and the setter meets an empty holder.
    for (int i = 0; i < 2000; ++i) {
        holder.Hold(std::make_unique<Checked>(live));
        if (i % 3 == 0)
            holder.Release();
    }
    // The flag has to be set before the join, or the setter would never leave its loop. The final
    // Release follows the join, so live is read with no other thread at work; 0 means that no
    // event leaked.
    done = true;
    setter.join();
    holder.Release();
    EXPECT_EQ(live, 0);
}

} // namespace
} // namespace skv::capture::test

namespace skv::capture::test {
namespace {

// Eight bytes in the layout of the connection stream: the command, three zero bytes and the first
// index at offset 4.
Bytes ApplicationsRequest(uint32_t first) {
    Bytes in = {static_cast<uint8_t>(ControlCommand::ListApplications), 0, 0, 0};
    const auto f = Le32Bytes(first);
    in.insert(in.end(), f.begin(), f.end());
    return in;
}

TEST_F(DispatcherTest, ApplicationsAnswerNothingForShortInputOrOutput) {
    FakeApplications apps(3);
    // The fourth argument is where the application list comes from. The fixture's own dispatcher
    // is built without it, so these tests need one of their own on the same core, host and state.
    ControlDispatcher withApps{harness.core, host, state, &apps};
    const auto run = [&](Bytes in, uint32_t out) {
        ControlRequest r;
        r.code = kCodeCommand;
        r.input = in;
        r.outputLength = out;
        return withApps.Dispatch(std::move(r));
    };
    Bytes shortInput = ApplicationsRequest(0);
    // Cuts the last byte of the first index. The output is large enough, so the empty answer is
    // due to the input; in the next check it is the other way round.
    shortInput.resize(7);
    EXPECT_TRUE(run(shortInput, 4096).empty());
    EXPECT_TRUE(run(ApplicationsRequest(0), kApplicationsHeaderSize - 1).empty());
    // Just the header: no record fits, the next page starts at the first.
    const auto page = DecodeApplicationsPage(
        run(ApplicationsRequest(0), kApplicationsHeaderSize + kApplicationRecordSize - 1));
    // A page without records is still a valid page, unlike the two empty answers above: it
    // decodes, and it gives the number of applications even though none of them fitted.
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->entries.empty());
    EXPECT_EQ(page->tracked, 2u); // "other" is not an application
    EXPECT_EQ(page->resume, 0u);
}

TEST_F(DispatcherTest, ApplicationsPageThroughEveryRecordOnce) {
    // The count of 4,097 includes "other", so the pages must report 4,096 as tracked while
    // carrying one record more.
    FakeApplications apps(4097); // "other" and the most cgroups tracked
    ControlDispatcher withApps{harness.core, host, state, &apps};
    std::vector<uint64_t> seen;
    uint32_t first = 0;
    int pages = 0;
    do {
        ControlRequest r;
        // Each turn asks with the index from the previous page. The limit of ten pages ends the
        // loop should the index fail to come back to 0.
        const Bytes in = ApplicationsRequest(first);
        r.code = kCodeCommand;
        r.input = in;
        r.outputLength = 1u << 20; // the daemon's cap: 4,097 records do not fit in one
        const Bytes answer = withApps.Dispatch(std::move(r));
        ASSERT_LE(answer.size(), 1u << 20);
        const auto page = DecodeApplicationsPage(answer);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->source, ApplicationSource::Kernel);
        EXPECT_EQ(page->tracked, 4096u);
        EXPECT_EQ(page->daemonStart, 100u);
        for (const auto& e : page->entries)
            seen.push_back(e.cgroupId);
        first = page->resume;
        ++pages;
    } while (first != 0 && pages < 10);
    EXPECT_EQ(pages, 2);
    // The ids were set to the positions, so the size and the comparison below together prove that
    // the page boundary neither lost, repeated nor reordered a record.
    ASSERT_EQ(seen.size(), 4097u);
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i);
    // A resume index past the end answers an empty last page rather than anything stale.
    ControlRequest r;
    const Bytes past = ApplicationsRequest(5000);
    r.code = kCodeCommand;
    r.input = past;
    r.outputLength = 4096;
    const auto page = DecodeApplicationsPage(withApps.Dispatch(std::move(r)));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->entries.empty());
    EXPECT_EQ(page->resume, 0u);
}

TEST_F(DispatcherTest, ApplicationsWithoutACounterAnswerSourceNone) {
    // Goes through the fixture's dispatcher, which was given no ApplicationsHost. The caller still
    // gets a page that decodes, so it can tell "no source" from a request that was malformed and
    // answered with nothing.
    const auto page = DecodeApplicationsPage(Run(ApplicationsRequest(0), 4096));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->source, ApplicationSource::None);
    EXPECT_EQ(page->tracked, 0u);
    EXPECT_TRUE(page->entries.empty());
}

} // namespace
} // namespace skv::capture::test
