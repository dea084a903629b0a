// Binding interfaces as they come and go, and the adapter requests. The rings are real
// packet sockets on the loopback interface (shown to the binder as an Ethernet or a bare
// link), so these tests need root.
#include "driver/linux/AdapterBinder.h"
#include "tests/driver/linux/TestSupport.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>

namespace skv::zetox::test {
namespace {

using Bytes = std::vector<uint8_t>;
namespace status = capture::request_status;

// Stands in for the wireless lookup. It hands back whatever the test put in answer and records the
// call count and the budget it was given, so a test can see whether the binder asked at all and
// how long it would wait.
class FakeWireless final : public WirelessSource {
public:
    std::optional<WirelessStatus> Query(int, const std::string&,
                                        std::chrono::milliseconds budget) override {
        ++queries;
        lastBudget = budget;
        return answer;
    }
    // Three cases matter: the default WirelessStatus stands for a wired interface, one with
    // wireless set for Wi-Fi, and nullopt for a query that got no answer.
    std::optional<WirelessStatus> answer = WirelessStatus{};
    int queries = 0;
    std::chrono::milliseconds lastBudget{};
};

class CountingEvent final : public capture::ControlEvent {
public:
    explicit CountingEvent(int& sets) : sets_(sets) {}
    void Set() override { ++sets_; }

private:
    // A reference, because the event itself is handed over to state while the tests keep reading
    // the counter in the fixture.
    int& sets_;
};

class BinderTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // even when the loop was never started.
    void SetUp() override {
        if (!IsRoot())
            GTEST_SKIP() << "needs root for packet sockets";
        ASSERT_TRUE(loop.Start());
        state.event.Hold(std::make_unique<CountingEvent>(sets));
    }
    void TearDown() override {
        binder.UnbindAll();
        loop.Stop();
    }

    // The index is that of the real loopback interface, so sockets can be opened on it, while
    // type, flags and name are whatever the test claims. As the index stays the same, successive
    // calls describe one interface that changes.
    LinkInfo Loopback(uint16_t type = ARPHRD_ETHER, uint32_t flags = IFF_UP,
                      const std::string& name = "veth7") {
        LinkInfo link;
        link.index = static_cast<int>(if_nametoindex("lo"));
        link.name = name;
        link.type = type;
        link.flags = flags;
        link.address = {0x02, 0, 0, 0, 0, 0x42};
        link.hasAddress = true;
        return link;
    }
    // Opens a new control for each call, so the list shows what is bound now and not what an
    // earlier control saw.
    std::vector<std::shared_ptr<capture::AdapterContext>> Listed() {
        auto control = core.OpenControl();
        return control.Adapters();
    }
    // Sends the request to the first bound adapter; at(0) throws if none is bound, so bind one
    // first. The default buffer of 64 bytes is ample for the 4 and 6 byte answers below.
    capture::AdapterReply Ask(uint32_t oid, uint32_t buffer = 64) {
        const auto adapters = Listed();
        capture::AdapterRequest request;
        request.oid = oid;
        request.bufferLength = buffer;
        return binder.RequestAdapter(*adapters.at(0), request);
    }

    // The order of these members matters: core takes clock, loop takes core, and binder takes
    // core, loop, state and wireless. Destruction runs backwards, so the binder goes before what
    // it refers to.
    capture::ManualCaptureClock clock;
    capture::CaptureCore core{clock, capture::CaptureOptions::ManualAgeing()};
    capture::ControlState state;
    CaptureLoop loop{core};
    FakeWireless wireless;
    AdapterBinder binder{core, loop, state, wireless};
    int sets = 0;
};

TEST_F(BinderTest, APortOfABridgeOrBondIsNotBound) {
    LinkInfo port = Loopback();
    port.master = 9;
    binder.LinkChanged(port);
    EXPECT_TRUE(Listed().empty());
    // The same interface without a master is bound, which shows that the master alone kept it out.
    binder.LinkChanged(Loopback());
    ASSERT_EQ(Listed().size(), 1u);
    binder.LinkChanged(port); // enslaved later: its frames now show on the master
    EXPECT_TRUE(Listed().empty());
}

// The event count is followed through the whole life of the interface: bind 1, rename 2, down 3,
// bind again 4, gone 5. The identifier goes from 1 to 2 on the second bind.
TEST_F(BinderTest, InterfacesAreBoundWhileUpWithIdentifiersNeverReused) {
    binder.LinkChanged(Loopback(ARPHRD_ETHER, 0)); // down: nothing
    EXPECT_EQ(binder.BoundCount(), 0u);
    EXPECT_EQ(sets, 0);

    binder.LinkChanged(Loopback());
    auto listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->id, 1u);
    EXPECT_EQ(listed[0]->name, "veth7");
    EXPECT_FALSE(listed[0]->wan);
    EXPECT_EQ(listed[0]->linkAddress, (capture::LinkAddress{0x02, 0, 0, 0, 0, 0x42}));
    EXPECT_EQ(sets, 1);

    binder.LinkChanged(Loopback()); // the same again: no change, no event
    EXPECT_EQ(sets, 1);
    binder.LinkChanged(Loopback(ARPHRD_ETHER, IFF_UP, "renamed"));
    EXPECT_EQ(Listed().at(0)->name, "renamed");
    EXPECT_EQ(sets, 2);

    binder.LinkChanged(Loopback(ARPHRD_ETHER, 0)); // down
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(sets, 3);
    binder.LinkChanged(Loopback());
    EXPECT_EQ(Listed().at(0)->id, 2u);
    // A vanished interface is named by its index alone and unbinds like one that went down.
    binder.LinkGone(Loopback().index);
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(sets, 5);
}

TEST_F(BinderTest, LinkTypesDecideTheContext) {
    binder.LinkChanged(Loopback(ARPHRD_NONE));
    auto listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    // A bare link shows as wan, and its address is left empty although the LinkInfo carries one
    // with hasAddress set.
    EXPECT_TRUE(listed[0]->wan);
    EXPECT_EQ(listed[0]->linkAddress, capture::LinkAddress{}); // no link address of its own
    // The same interface now with a link header: bound anew.
    binder.LinkChanged(Loopback(ARPHRD_ETHER));
    listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0]->wan);
    EXPECT_EQ(listed[0]->id, 2u);
    // Loopback and unknown media are never bound.
    binder.LinkChanged(Loopback(ARPHRD_LOOPBACK));
    EXPECT_TRUE(Listed().empty());
    // The type says Ethernet here, so it is the flag alone that must keep the interface out.
    binder.LinkChanged(Loopback(ARPHRD_ETHER, IFF_UP | IFF_LOOPBACK));
    binder.LinkChanged(Loopback(ARPHRD_INFINIBAND));
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(KindOfLink(ARPHRD_PPP, IFF_UP), LinkKind::Bare);
    EXPECT_EQ(KindOfLink(ARPHRD_TUNNEL, IFF_UP), LinkKind::Bare);
}

TEST_F(BinderTest, TheInitialDumpCompletesTheBinds) {
    binder.DumpDone(true);
    binder.DumpDone(false);
    // Of the two finished dumps just one counts, so a later dump does not raise the number again.
    EXPECT_EQ(state.bindsComplete, 1u);
    binder.AddressChanged();
    EXPECT_EQ(sets, 1);
}

TEST_F(BinderTest, AdapterRequestsAnswerAddressSignalAndAccessPoint) {
    binder.LinkChanged(Loopback());
    EXPECT_EQ(Ask(capture::oid::Ethernet8023CurrentAddress).data, (Bytes{0x02, 0, 0, 0, 0, 0x42}));
    // One byte less than the six of the address: the reply fails but still tells the size needed.
    const auto tooShort = Ask(capture::oid::Ethernet8023CurrentAddress, 5);
    EXPECT_EQ(tooShort.status, status::BufferTooShort);
    EXPECT_EQ(tooShort.bytes, 6u);
    EXPECT_EQ(Ask(0x00010114).status, status::InvalidOid);

    // A wired interface has no signal.
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi).status, status::InvalidOid);
    EXPECT_EQ(wireless.lastBudget, std::chrono::milliseconds(1000));

    WirelessStatus associated;
    associated.wireless = true;
    associated.signal = -56;
    associated.bssid = std::array<uint8_t, 6>{0, 0x11, 0x22, 0x33, 0x44, 0x55};
    wireless.answer = associated;
    // The signal is a 32-bit little-endian two's complement number: -56 is 0xFFFFFFC8, since 256 -
    // 56 = 200 = 0xC8.
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi).data, (Bytes{0xC8, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Ask(capture::oid::Wireless80211Bssid).data, (Bytes{0, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi, 3).status, status::BufferTooShort);

    // Wi-Fi without an access point: still Wi-Fi, but no signal yet.
    wireless.answer = WirelessStatus{true, std::nullopt, std::nullopt};
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi).status, status::AdapterNotReady);
    EXPECT_EQ(Ask(capture::oid::Wireless80211Bssid).status, status::AdapterNotReady);

    // No answer within the budget: the request ends instead of holding the adapter list.
    wireless.answer = std::nullopt;
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi).status, status::RequestAborted);
}

TEST_F(BinderTest, BareLinksAnswerNoAdapterRequests) {
    binder.LinkChanged(Loopback(ARPHRD_NONE));
    EXPECT_EQ(Ask(capture::oid::Ethernet8023CurrentAddress).status, status::InvalidOid);
    EXPECT_EQ(Ask(capture::oid::Wireless80211Rssi).status, status::InvalidOid);
    // The refusal comes before the wireless source is asked, so a bare link costs no query.
    EXPECT_EQ(wireless.queries, 0);
}

} // namespace
} // namespace skv::zetox::test
