// The main window's message map: every message number reaches its handler with its
// parameters decoded, and a message naming a diagram that is gone reaches none.
#include "program/conditions/Condition.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/forms/MessageMap.h"
#include "program/platform/PostedEvents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skv {
namespace {

// Writes each handler call as one line of text with its decoded parameters, so a test can compare
// both with a single string.
class TRecorder : public TMessageTarget {
public:
    std::vector<std::string> Calls;
    void Add(std::string s) { Calls.push_back(std::move(s)); }
    // A null diagram is valid only for the statistics handler, which takes a pointer; the other
    // diagram handlers take a reference.
    static std::string Of(const TDiagram* d) { return d ? d->Name.toStdString() : "none"; }

    void OnActivate(bool a) override { Add("activate " + std::to_string(a)); }
    void OnQueryEndSession() override { Add("end session"); }
    void OnSysColorChange() override { Add("colours"); }
    void OnHotKey() override { Add("hot key"); }
    void OnRefreshData(const TPostedEvent& e) override {
        Add("refresh data " + std::to_string(e.WParam));
    }
    void OnDiagramTick(TDiagram& d) override { Add("tick " + Of(&d)); }
    void OnTrayCallback(int32_t id, int mouse) override {
        Add("tray " + std::to_string(id) + " " + std::to_string(mouse));
    }
    void OnSaveTick() override { Add("save"); }
    void OnNewDiagram() override { Add("new"); }
    void OnDiagramProperties(TDiagram& d) override { Add("properties " + Of(&d)); }
    void OnShowSettings() override { Add("settings"); }
    void OnShowAbout() override { Add("about"); }
    void OnCheckConditions(TDiagram& d) override { Add("check " + Of(&d)); }
    void OnNotifyCondition(const TPostedEvent& e) override {
        Add("notify " + e.Text.toStdString());
    }
    void OnWriteEventLog(const TPostedEvent& e) override {
        Add("event log " + e.Text.toStdString());
    }
    void OnCloseMain() override { Add("close"); }
    void OnTrayMenu() override { Add("tray menu"); }
    void OnShowStatistics(TDiagram* d) override { Add("statistics " + Of(d)); }
    void OnShowConnections() override { Add("connections"); }
    void OnShowApplications() override { Add("applications"); }
    void OnNetConfigChanged() override { Add("net config"); }
    void OnSwitchEngine(bool driver) override { Add(driver ? "engine driver" : "engine standard"); }
    void OnTrayMenuClosed() override { Add("menu closed"); }
};

class MessageMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        TDiagram& a = List.Add();
        a.Name = "A";
        // The icon numbers are set apart from the diagram IDs, because the properties message
        // names its diagram by icon and the others by ID. A mix-up would find the wrong diagram or
        // none.
        a.BaseIconId = 500;
        auto condition = std::make_shared<TCondition>();
        a.Conditions.push_back(condition);
        // A condition is found by this number together with its diagram's ID, so it is kept for
        // building the message.
        ConditionNumber = condition->Number();
        TDiagram& b = List.Add();
        b.Name = "B";
        b.BaseIconId = 510;
        AId = a.ID;
        BId = b.ID;
    }

    std::vector<std::string> Dispatch(int message, int64_t w = 0, int64_t l = 0,
                                      QString text = {}) {
        // A new recorder for each message, so the result holds only the calls this one caused.
        TRecorder recorder;
        // True means that the number belongs to the map, even when the message is then ignored, so
        // this holds for messages of a gone diagram too.
        EXPECT_TRUE(DispatchMessage(recorder, &List, TPostedEvent(message, w, l, text)))
            << std::hex << message;
        return recorder.Calls;
    }

    TDiagramList List;
    int32_t AId = 0;
    int32_t BId = 0;
    uint64_t ConditionNumber = 0;
};

TEST_F(MessageMapTest, EveryMessageReachesItsHandler) {
    struct {
        int Message;
        // The diagram's ID is in W for most messages but in L for 0x80D2, and 0x80CE has the icon
        // number: 510 leads to B. In the tray row 0x0203 is recorded in decimal, as 515.
        int64_t W;
        int64_t L;
        std::string Call;
    } const cases[] = {
        {0x0006, 1, 0, "activate 1"},
        {0x0011, 0, 0, "end session"},
        {0x0015, 0, 0, "colours"},
        {0x0312, 0, 0, "hot key"},
        {0x0400, 0, 0, "menu closed"},
        {0x0466, 1, 0, "refresh data 1"},
        {0x80C9, BId, 0, "tick B"},
        {0x80CA, 42, 0x0203, "tray 42 515"},
        {0x80CB, 0, 0, "save"},
        {0x80CD, 0, 0, "new"},
        {0x80CE, 510, 0, "properties B"},
        {0x80CF, 0, 0, "settings"},
        {0x80D0, 0, 0, "about"},
        {0x80D2, 0, AId, "check A"},
        {0x80D3, AId, static_cast<int64_t>(ConditionNumber), "notify text"},
        {0x80D4, 0, 0, "event log text"},
        {0x80D5, 0, 0, "close"},
        {0x80D6, 0, 0, "tray menu"},
        {0x80D7, AId, 0, "statistics A"},
        {0x80D7, 0, 0, "statistics none"},
        {0x80D8, 0, 0, "connections"},
        {0x80D9, 0, 0, "net config"},
        {0x80DA, 1, 0, "engine driver"},
        {0x80DA, 0, 0, "engine standard"},
        {0x80DB, 0, 0, "applications"},
    };
    std::vector<int> covered;
    for (const auto& c : cases) {
        EXPECT_EQ(Dispatch(c.Message, c.W, c.L, "text"), std::vector<std::string>{c.Call})
            << std::hex << c.Message;
        covered.push_back(c.Message);
    }
    // Two numbers have two rows each, so duplicates are dropped after sorting. The result must
    // equal MappedMessages(), which therefore has to be ascending, and a number added to the map
    // without a row here fails the test.
    std::sort(covered.begin(), covered.end());
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    EXPECT_EQ(covered, MappedMessages());
}

TEST_F(MessageMapTest, MessagesOfAGoneDiagramAreIgnored) {
    const int32_t gone = BId;
    // A stays in the list, so the row with AId and 999999 tries a living diagram whose condition
    // does not exist.
    List.Remove(List.FindById(gone));
    struct {
        int Message;
        int64_t W;
        int64_t L;
    } const cases[] = {
        {0x80C9, gone, 0}, {0x80CE, 510, 0},  {0x80D2, 0, gone},
        {0x80D7, gone, 0}, {0x80D3, gone, 1}, {0x80D3, AId, 999999},
        {0x80CE, -1, 0},   {0x0312, 5, 0}, // a hot key the program did not register
    };
    for (const auto& c : cases)
        EXPECT_TRUE(Dispatch(c.Message, c.W, c.L).empty()) << std::hex << c.Message;
}

TEST_F(MessageMapTest, UnknownMessagesAreNotTheMapsAndNoListIsHarmless) {
    TRecorder recorder;
    // False tells the caller that the number is not the map's, unlike an ignored message, which
    // gives true.
    EXPECT_FALSE(DispatchMessage(recorder, &List, TPostedEvent(0x80D1)));
    // Without a list no diagram can be found, so the message counts as one for a gone diagram:
    // accepted, but with no handler called.
    EXPECT_TRUE(DispatchMessage(recorder, nullptr, TPostedEvent(0x80C9, AId)));
    EXPECT_TRUE(recorder.Calls.empty());
}

} // namespace
} // namespace skv
