// The count manager loads the diagram list when it is created and saves it when it goes.
#include "EngineFixture.h"

#include "program/diagrams/DiagramTypes.h"

#include <fstream>
#include <sstream>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// Reads and writes go through binary streams, so the "\r\n" line ends in the tests reach the disk
// and come back unchanged on any platform.
class CountManagerListTest : public TEngineTest {
protected:
    fs::path ListFile() const { return Dir / "data" / "Corvantis" / "SKV" / "SKV.dat"; }
    // The folders are made here because a test may write the list before any manager has run.
    void WriteList(const std::string& text) {
        fs::create_directories(ListFile().parent_path());
        std::ofstream(ListFile(), std::ios::binary) << text;
    }
    // A missing file gives an empty string, not an error.
    std::string ReadList() const {
        std::ifstream in(ListFile(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(CountManagerListTest, TotalsSurviveARestart) {
    Source.AddRow(2, "eth0");
    ASSERT_NE(Create(), nullptr);
    TDiagram& d = AddDiagram("eth0");
    d.Name = "Uplink";
    const int32_t id = d.ID;
    Source.Traffic(2, 5'000'000'000, 1234, 4'000'000, 17);
    Ticks(5);
    ASSERT_EQ(d.Recv, 5'000'000'000);
    // Copied into plain values because d refers to a diagram of the manager that is destroyed on
    // the next line.
    const int64_t recv = d.Recv, sent = d.Sent, in = d.PacketsIn, out = d.PacketsOut;
    Manager.reset(); // saves

    ASSERT_NE(Create(), nullptr);
    ASSERT_EQ(Manager->DiagramList->Count(), 1);
    const TDiagram& again = Manager->DiagramList->Items(0);
    EXPECT_EQ(again.Name, "Uplink");
    EXPECT_EQ(again.ID, id);
    EXPECT_EQ(again.AdapterNo, 1);
    EXPECT_EQ(again.Recv, recv);
    EXPECT_EQ(again.Sent, sent);
    EXPECT_EQ(again.PacketsIn, in);
    EXPECT_EQ(again.PacketsOut, out);
}

TEST_F(CountManagerListTest, AWiFiTemplateIsEnabledWhenThereIsAWiFiAdapter) {
    // The header says Count=0, yet one object follows, and the test expects exactly that object to
    // come back as one diagram.
    WriteList("Stream 1.1 File\r\nCount=0\r\n[Object]\r\nType=2\r\nDiagramType=6\r\n");
    Source.AddRow(2, "wlan0");
    Driver.AddAdapter(7, "wlan0", 1);
    Driver.Rssi[7] = -40;
    Driver.Associated[7] = true;
    ASSERT_NE(Create(true, &Driver), nullptr);
    ASSERT_EQ(Manager->DiagramList->Count(), 1);
    EXPECT_TRUE(Manager->DiagramList->Items(0).Enabled);
    EXPECT_EQ(Manager->DiagramList->Items(0).Name, "Wi-Fi signal strength indicator");
}

TEST_F(CountManagerListTest, AfterDisablingForTheExitNothingIsSavedAnyMore) {
    Source.AddRow(2, "eth0");
    ASSERT_NE(Create(), nullptr);
    AddDiagram().Name = "Kept";
    Manager->SaveAll();
    const std::string saved = ReadList();
    // Without this check the last comparison would also pass if nothing had been written either
    // time, as two empty strings are equal.
    ASSERT_NE(saved.find("Name=Kept\r\n"), std::string::npos);

    Manager->DiagramList->DisableAll(true); // every Enabled flag cleared: must not be stored
    Manager.reset();
    EXPECT_EQ(ReadList(), saved);
}

} // namespace
} // namespace skv::test
