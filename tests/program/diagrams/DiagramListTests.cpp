// The list file: its exact form, how files of every age read, and that a save never costs
// the user a diagram.
#include "program/conditions/Condition.h"
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/DiagramStream.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/engine/StatSink.h"
#include "program/filters/FilterSettings.h"
#include "tests/program/engine/EngineFixture.h"
#include "tests/program/filters/FilterTestResolver.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>

namespace skv::test {
namespace {

namespace fs = std::filesystem;

// A fixed screen area, so the place of a new window can be computed by hand: a 240 x 80 window in
// the bottom right corner starts at 1920 - 240 = 1680 and 1040 - 80 = 960, the rectangle the
// shipped templates case expects.
const QRect WorkArea(0, 0, 1920, 1040);

// Binary mode keeps carriage returns, which the byte-for-byte comparisons rely on. A file that
// cannot be opened reads as an empty string, so a missing file shows up as a failed comparison,
// not as an exception.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first, so a test may write below a folder it has just removed, or
// turn "SKV.dat" itself into a folder by writing "inside" under it. The temporary stream is
// destroyed at the end of the statement, so the text is on disk before the next read.
void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A list file: the header, then the given lines, each ended by `eol`.
std::string ListText(std::initializer_list<std::string> lines, const char* eol = "\r\n") {
    // The count stays 0 whatever number of sections follows. The writer puts the same header (see
    // the golden file), so a reader has to find the diagrams by their markers and not by this
    // number.
    std::string text = std::string("Stream 1.1 File") + eol + "Count=0" + eol;
    for (const std::string& line : lines)
        text += line + eol;
    return text;
}

// What a diagram keeps in the file, as the writer puts it.
std::string Stored(const TDiagram& d) {
    // Writes to memory through the same WriteToStream() for both sides of a comparison, so two
    // diagrams are equal here when their stored lines are, whatever they hold that is not saved.
    TDiagramStream s(TInMemory{}, true);
    d.WriteToStream(s);
    return s.Text();
}

// Gives each test a manager with one adapter, "eth0", and two separate empty folders: one for the
// list and one standing for the program folder. Tests make lists with NewList(), save with one and
// load with another, so that what they check has really gone through the file.
class DiagramListTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        Source.AddRow(2, "eth0");
        // The call creates the manager that NewList() and the tests use. A fatal failure in
        // SetUp() makes GoogleTest skip the test body, so no test runs without it.
        ASSERT_NE(Create(), nullptr);
        ListDir = Dir / "list";
        ProgDir = Dir / "prog";
        fs::create_directories(ListDir);
        fs::create_directories(ProgDir);
    }

    // A list of the count manager's kind over the test's folders.
    std::unique_ptr<TDiagramList> NewList() {
        // This list is separate from Manager->DiagramList but shares the manager's colour schemes.
        // A second list from here therefore starts without diagrams, while a scheme added to the
        // manager is visible to it.
        auto list = std::make_unique<TDiagramList>(Manager.get());
        list->Folder = ListDir;
        list->ProgramDir = ProgDir;
        // Replaces the real screen query, so results do not depend on the machine's display.
        list->WorkArea = [] { return WorkArea; };
        return list;
    }
    // The name a save produces. The tests also look beside it for "SKV.$$$", which must be gone
    // after a save, and for "SKV.dat.bad", the copy of a file that could not be read whole.
    fs::path ListFile() const { return ListDir / "SKV.dat"; }

    fs::path ListDir;
    fs::path ProgDir;
};

// Pins the exact text of the file with two diagrams chosen to differ: a tray graph with a filter,
// and a window without one whose values hold line breaks. The same file is then loaded into a
// second list and each diagram is compared through Stored(). A change to a key, its order or its
// number format breaks the first half; a change in reading breaks the second.
TEST_F(DiagramListTest, GoldenFileWrittenByteForByteAndReadBack) {
    auto list = NewList();
    TTableResolver resolver;
    // The reference is used again after the second Add(), in the comparison with the reloaded
    // list, so Add() must leave earlier diagrams where they are.
    TDiagram& graph = list->Add();
    graph.Name = "Traffic";
    graph.IconsCount = 2;
    graph.SetDiagramLength(64);
    graph.SetColorScheme("Blue Tray");
    graph.SetParameterName("eth0");
    graph.ScalingMode = 1;
    graph.ScalingValue = 12800;
    graph.ShowAverage = false;
    graph.Conditions = ConditionsFromText("1|Skyvane|2|2|1048576|2097152|1|1|2|");
    graph.FilterSettings = std::make_unique<TFilterSettings>(TFilterSettings::FromText(
        "AdvancedFilter:1:ID=1234567|Service=1|Protocol=2|IPFilter=10.0.0.1,10.0.0.2", resolver));
    // Above 2^32 = 4294967296, so a total cut to 32 bits on its way to the file or back would be
    // noticed.
    graph.Recv = 5'000'000'000;
    graph.Sent = 123;
    graph.PacketsIn = 4'000'000;
    graph.PacketsOut = 77;
    graph.ID = 4242;

    TDiagram& desk = list->Add();
    desk.Name = "Desk";
    // The file holds the index of the kind, not its identifier: the window's index is written as
    // DiagramType=1.
    desk.DiagramType = IndexOfTypeId(dtWindow);
    desk.Enabled = false;
    desk.ShowFrame = true;
    desk.SetDiagramLength(180);        // three minutes
    // Carriage return and line feed turn into one space each, so the name is stored with two
    // spaces between the words.
    desk.ColorScheme = "Night\r\nOwl"; // line breaks in values must not break the file
    // A window may lie partly left of the screen, so the sign has to survive the round trip.
    desk.WindowX = -20;
    desk.WindowY = 700;
    desk.WindowW = 200;
    desk.WindowH = 70;
    // The line feed inside the sound's name would otherwise split the condition over two lines; it
    // is stored as "a b.wav".
    desk.Conditions = ConditionsFromText("0|a\nb.wav|1|1|5|0|0|1|0|");
    // With no filter the writer leaves the Filter line out altogether, which is why the second
    // section below has none.
    desk.FilterSettings.reset();
    desk.ID = 99;

    ASSERT_TRUE(list->SaveDiagrams());
    // Two lines depend on the diagram: IconsCount is there for the tray graph but not for the
    // window, and Filter is there only when a filter is set. ScalingMode=2 and ScalingValue=16 in
    // the second section are the values of a diagram whose scaling was not touched.
    const std::string expected = "Stream 1.1 File\r\n"
                                 "Count=0\r\n"
                                 "[Object]\r\n"
                                 "Type=2\r\n"
                                 "Name=Traffic\r\n"
                                 "Enabled=True\r\n"
                                 "DiagramLengthEx=64\r\n"
                                 "TimeIntervalEx=5\r\n"
                                 "ColorScheme=Blue Tray\r\n"
                                 "ShowFrame=False\r\n"
                                 "DiagramType=0\r\n"
                                 "ParameterName=eth0\r\n"
                                 "ScalingMode=1\r\n"
                                 "ScalingValue=12800\r\n"
                                 "WindowX=0\r\n"
                                 "WindowY=0\r\n"
                                 "WindowW=0\r\n"
                                 "WindowH=0\r\n"
                                 "ShowInput=True\r\n"
                                 "ShowOutput=True\r\n"
                                 "ShowAverage=False\r\n"
                                 "NtfConditions=1|Skyvane|2|2|1048576|2097152|1|1|2|\r\n"
                                 "Filter=AdvancedFilter:1:ID=1234567|Service=1|Protocol=2|"
                                 "IPFilter=10.0.0.1,10.0.0.2\r\n"
                                 "Sent=123\r\n"
                                 "Recv=5000000000\r\n"
                                 "PacketsOut=77\r\n"
                                 "PacketsIn=4000000\r\n"
                                 "IconsCount=2\r\n"
                                 "ID=4242\r\n"
                                 "[Object]\r\n"
                                 "Type=2\r\n"
                                 "Name=Desk\r\n"
                                 "Enabled=False\r\n"
                                 "DiagramLengthEx=180\r\n"
                                 "TimeIntervalEx=5\r\n"
                                 "ColorScheme=Night  Owl\r\n"
                                 "ShowFrame=True\r\n"
                                 "DiagramType=1\r\n"
                                 "ParameterName=All adapters\r\n"
                                 "ScalingMode=2\r\n"
                                 "ScalingValue=16\r\n"
                                 "WindowX=-20\r\n"
                                 "WindowY=700\r\n"
                                 "WindowW=200\r\n"
                                 "WindowH=70\r\n"
                                 "ShowInput=True\r\n"
                                 "ShowOutput=True\r\n"
                                 "ShowAverage=True\r\n"
                                 "NtfConditions=0|a b.wav|1|1|5|0|0|1|0|\r\n"
                                 "Sent=0\r\n"
                                 "Recv=0\r\n"
                                 "PacketsOut=0\r\n"
                                 "PacketsIn=0\r\n"
                                 "ID=99\r\n";
    EXPECT_EQ(ReadFile(ListFile()), expected);
    // The new text is written under this temporary name first; a finished save must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(ListDir / "SKV.$$$"));

    // Registered under the cleaned name, two spaces included, and before the load, so that the
    // second diagram finds its scheme. Its input colour of 1 is checked below to show that the
    // colours came from here.
    Manager->ColorSchemes->Add(TColorScheme{"Night  Owl", 1, 2, 3, 4, 5});
    auto again = NewList();
    ASSERT_TRUE(again->LoadDiagrams());
    ASSERT_EQ(again->Count(), 2);
    EXPECT_EQ(Stored(again->Items(0)), Stored(graph));
    // The adapter number has no key in the file; loading derives it from ParameterName=eth0.
    EXPECT_EQ(again->Items(0).AdapterNo, 1);
    EXPECT_EQ(again->Items(1).InputColor, 1);
    // Without a filter a diagram reads back with the default one, which counts all traffic.
    std::string deskStored = Stored(desk);
    // The default filter's line goes where the writer puts Filter, directly before Sent. With it
    // inserted, the rest of the section must match the original exactly.
    deskStored.insert(deskStored.find("Sent="), "Filter=SimpleFilter:0|0\r\n");
    EXPECT_EQ(Stored(again->Items(1)), deskStored);
}

// Checks both directions of compatibility. A quota adds exactly one line to what was stored
// before, and a quota text this program does not understand is carried through a load and a save
// unchanged.
TEST_F(DiagramListTest, AQuotaIsOneKeyOfItsOwnThatReadersWithoutItSkip) {
    auto list = NewList();
    TDiagram& d = list->Add();
    d.Name = "Capped";
    d.ID = 77;
    d.Conditions = ConditionsFromText("1|Skyvane|2|2|1048576|2097152|1|1|2|");
    // Taken before the quota is set, as the reference for the comparison after the quota's line is
    // cut out.
    const std::string plain = Stored(d);
    TQuota quota;
    quota.Enabled = true;
    quota.Limit = 5'000'000'000;
    quota.StartDay = 15;
    quota.StartHour = 6;
    d.Quota = quota;
    const std::string capped = Stored(d);
    // The same lines, and one more: a reader that knows no "Quota" key (it looks keys up by
    // name and passes over the rest, as the padded sections of LoadCases show) reads the
    // diagram as before.
    const std::string line = "Quota=" + QuotaToText(quota).toStdString() + "\r\n";
    std::string without = capped;
    // Must stop the test here: erase() below throws when given the "not found" position.
    ASSERT_NE(without.find(line), std::string::npos);
    without.erase(without.find(line), line.size());
    EXPECT_EQ(without, plain);

    ASSERT_TRUE(list->SaveDiagrams());
    auto again = NewList();
    ASSERT_TRUE(again->LoadDiagrams());
    ASSERT_EQ(again->Count(), 1);
    // A fatal check, because the next one dereferences the optional quota.
    ASSERT_TRUE(again->Items(0).Quota);
    EXPECT_EQ(*again->Items(0).Quota, quota);

    // A quota text of a later version loads no quota and is written back as it was.
    const std::string later = "Quota=Q9|whatever|comes|next|\r\n";
    std::string file = ReadFile(ListFile());
    // Puts the unknown text exactly where the known quota line was, so the rest of the file stays
    // as the writer made it.
    file.replace(file.find(line), line.size(), later);
    WriteFile(ListFile(), file);
    auto third = NewList();
    ASSERT_TRUE(third->LoadDiagrams());
    // No quota is in force, yet the saved file must still hold the line, so the diagram has to
    // remember the unread text besides the empty optional.
    EXPECT_FALSE(third->Items(0).Quota);
    ASSERT_TRUE(third->SaveDiagrams());
    EXPECT_NE(ReadFile(ListFile()).find(later), std::string::npos);
}

// One file text and what loading it must give. The defaults describe the usual case: a file taken
// in completely, totals kept, and the Linux profile; a case names the later fields only when it
// differs.
struct TLoadCase {
    const char* Name;
    std::string Text;
    // Gets the schemes as well as the list, because loading can add schemes. A failed ASSERT in it
    // returns from the check alone, so the loop goes on with the next case.
    std::function<void(TDiagramList&, TColorSchemes&)> Check;
    bool Complete = true; // the whole file was taken in
    // The value 4 leaves the stored totals alone; the last case uses 0, for which loading clears
    // them.
    int ResetPeriodId = 4;
    TOsProfile Os = TOsProfile::Linux();
};

// Runs the loader over files of different ages and states of damage. Each case gets its own file,
// list and set of schemes, then checks both the result of LoadDiagrams() and the diagrams. A
// result of false does not mean an empty list: what could be read is still there, as the cases
// with lower-case markers and the long section show.
TEST_F(DiagramListTest, LoadCases) {
    // Uses the templates from the source tree, so a change to the shipped file that breaks these
    // expectations is noticed here.
    const std::string templates = ReadFile(fs::path(SKV_SOURCE_DIR) / "resources" / "skv.dat");
    std::string longSection = "[Object]\r\nType=2\r\nName=Long\r\n";
    for (int i = 0; i < 298; ++i) // with Type and Name, 300 lines
        longSection += "Pad" + std::to_string(i) + "=x\r\n";
    longSection += "ShowFrame=True\r\n[Object]\r\nType=2\r\nName=Next\r\nShowFrame=True\r\n";

    const TLoadCase cases[] = {
        {"shipped templates", templates,
         [](TDiagramList& l, TColorSchemes&) {
             // Fatal, since the references below need four diagrams to exist.
             ASSERT_EQ(l.Count(), 4);
             const TDiagram &graph = l.Items(0), &window = l.Items(1), &icon = l.Items(2),
                            &wifi = l.Items(3);
             EXPECT_EQ(graph.Name, "Graph in the tray");
             EXPECT_EQ(graph.ColorScheme, "Blue Tray");
             EXPECT_TRUE(graph.Enabled);
             EXPECT_EQ(graph.IconsCount, 2);
             // Two icons of 16 columns with one sample each: 2 x 16 = 32.
             EXPECT_EQ(graph.DiagramLength, 32);
             EXPECT_EQ(window.Name, "Diagram Window");
             EXPECT_EQ(QRect(window.WindowX, window.WindowY, window.WindowW, window.WindowH),
                       QRect(1680, 960, 240, 80)); // bottom right corner of the work area
             EXPECT_EQ(icon.Name, "Tray Icon");
             EXPECT_FALSE(icon.Enabled);
             EXPECT_EQ(icon.ColorScheme, "Indicator");
             EXPECT_EQ(icon.DiagramLength, 1);
             EXPECT_EQ(wifi.Name, "Wi-Fi signal strength indicator");
             EXPECT_FALSE(wifi.Enabled); // no Wi-Fi adapter
             std::set<int32_t> ids;
             for (int i = 0; i < l.Count(); ++i) {
                 EXPECT_EQ(l.Items(i).ParameterName, "All adapters");
                 EXPECT_EQ(l.Items(i).TimeInterval, 5);
                 ASSERT_TRUE(l.Items(i).FilterSettings);
                 EXPECT_GE(l.Items(i).ID, 50);
                 // The set drops duplicates, so its size of 4 after the loop proves that the four
                 // identifiers differ.
                 ids.insert(l.Items(i).ID);
             }
             EXPECT_EQ(ids.size(), 4u);
         }},
        {"template tray graph before XP", ListText({"[Object]", "Type=2", "DiagramType=0"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 1);
             // The section names no scheme and no diagram name; the Windows 98 profile alone
             // decides which scheme a tray graph gets.
             EXPECT_EQ(l.Items(0).ColorScheme, "Old-style");
         },
         true, 4, TOsProfile::Win98()},
        {"old length and interval keys",
         ListText({"[Object]", "Type=2", "Name=Old", "DiagramType=0", "DiagramLength=48",
                   "TimeInterval=5", "[Object]", "Type=2", "Name=Half", "DiagramLength=48"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 2);
             EXPECT_EQ(l.Items(0).IconsCount, 3); // 48 samples of 16 columns per icon
             EXPECT_EQ(l.Items(0).DiagramLength, 48);
             EXPECT_EQ(l.Items(1).IconsCount, 1); // a length without an interval is ignored
             // The value an untouched diagram has, not the 48 from the file.
             EXPECT_EQ(l.Items(1).DiagramLength, 64);
         }},
        {"intervals snap to the table, kinds and scales to defaults",
         ListText({"[Object]", "Type=2", "Name=Seven", "TimeIntervalEx=35", "DiagramType=9",
                   "ScalingMode=7", "ScalingValue=999", "[Object]", "Type=2", "Name=Minute",
                   "TimeIntervalEx=300", "DiagramType=1", "ScalingMode=3", "ScalingValue=999",
                   "[Object]", "Type=2", "Name=Custom", "TimeIntervalEx=0"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 3);
             // An interval of 35 is not in the table, so the diagram falls back to 5, one second,
             // and takes that entry's caption.
             EXPECT_EQ(l.Items(0).TimeInterval, 5);
             EXPECT_EQ(l.Items(0).IntervalCaption, GetInterval(2).Caption);
             EXPECT_EQ(l.Items(0).DiagramType, 0);
             EXPECT_EQ(l.Items(0).ScalingMode, 2);
             // The stored 999 goes together with the unknown mode 7. The next section has the same
             // value under the valid mode 3 and keeps it.
             EXPECT_EQ(l.Items(0).ScalingValue, 16);
             EXPECT_EQ(l.Items(1).TimeInterval, 300);
             EXPECT_EQ(l.Items(1).IntervalCaption, GetInterval(10).Caption);
             EXPECT_EQ(l.Items(1).ScalingMode, 3);
             EXPECT_EQ(l.Items(1).ScalingValue, 999);
             EXPECT_EQ(l.Items(2).TimeInterval, 5); // "custom" counts nothing: one second
         }},
        {"old colours create one user scheme",
         ListText({"[Object]",
                   "Type=2",
                   "Name=A",
                   "InputColor=1",
                   "OutputColor=2",
                   "BackgroundColor=3",
                   "[Object]",
                   "Type=2",
                   "Name=B",
                   "InputColor=1",
                   "OutputColor=2",
                   "BackgroundColor=3",
                   "[Object]",
                   "Type=2",
                   "Name=C",
                   "InputColor=16776960",
                   "OutputColor=65535",
                   "AverageColor=65280",
                   "BackgroundColor=8388608",
                   "FrameColor=12632256",
                   "[Object]",
                   "Type=2",
                   "Name=D",
                   "InputColor=9",
                   "OutputColor=9",
                   "BackgroundColor=9",
                   "[Object]",
                   "Type=2",
                   "Name=E",
                   "InputColor=7",
                   "OutputColor=7",
                   "BackgroundColor=7",
                   "ColorScheme=Indicator"}),
         [](TDiagramList& l, TColorSchemes& schemes) {
             ASSERT_EQ(l.Count(), 5);
             // Sections A and B have the same three colours, so the first creates the scheme and
             // the second finds it again.
             EXPECT_EQ(l.Items(0).ColorScheme, "User scheme");
             EXPECT_EQ(l.Items(1).ColorScheme, "User scheme");
             // These five colours are those of the default scheme, so no new one is made.
             EXPECT_EQ(l.Items(2).ColorScheme, "<Default>");
             EXPECT_EQ(l.Items(3).ColorScheme, "User scheme 1");
             // A scheme name in the section wins over old colour keys, so the colours 7, 7, 7
             // create nothing.
             EXPECT_EQ(l.Items(4).ColorScheme, "Indicator");
             // Five built-in schemes and the two new ones, from sections A and D. The first new
             // one therefore has index 5.
             ASSERT_EQ(schemes.Count(), 7);
             // The section gave no average and no frame colour: the average takes the input colour
             // 1, and the frame becomes 0.
             EXPECT_EQ(schemes.Items(5), (TColorScheme{"User scheme", 1, 2, 1, 3, 0}));
             EXPECT_EQ(l.Items(0).AverageColor, 1);
         }},
        {"a section with only a name", ListText({"[Object]", "Type=2", "Name=Solo"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 1);
             const TDiagram& d = l.Items(0);
             EXPECT_EQ(d.Name, "Solo");
             EXPECT_TRUE(d.Enabled);
             EXPECT_EQ(d.DiagramType, 0);
             EXPECT_EQ(d.TimeInterval, 5);
             EXPECT_EQ(d.DiagramLength, 64);
             EXPECT_EQ(d.ColorScheme, "<Default>");
             EXPECT_EQ(d.ParameterName, "All adapters");
             EXPECT_TRUE(d.Conditions.empty());
             ASSERT_TRUE(d.FilterSettings);
             EXPECT_EQ(d.FilterSettings->ToText(), "SimpleFilter:0|0");
             EXPECT_GE(d.ID, 50);
         }},
        {"other object types are skipped",
         ListText({"[Object]", "Type=32767", "Name=Other", "[Object]", "Type=2", "Name=Mine"}),
         [](TDiagramList& l, TColorSchemes&) {
             // Sections of another type are passed over without making the load incomplete: this
             // case expects LoadDiagrams() to return true.
             ASSERT_EQ(l.Count(), 1);
             EXPECT_EQ(l.Items(0).Name, "Mine");
         }},
        {"lower-case markers after the first make one long section",
         ListText({"[Object]", "Type=2", "Name=First", "[object]", "Type=2", "Name=Second",
                   "ShowFrame=True"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 1);
             // The lower-case marker is taken as an ordinary line, so the section holds two Name
             // lines and the first one counts. ShowFrame, which comes after the marker, still
             // belongs to this diagram.
             EXPECT_EQ(l.Items(0).Name, "First");
             EXPECT_TRUE(l.Items(0).ShowFrame);
         },
         false},
        {"a section keeps its first 300 lines", ListText({}) + longSection,
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 2);
             EXPECT_EQ(l.Items(0).Name, "Long");
             EXPECT_FALSE(l.Items(0).ShowFrame); // line 301
             EXPECT_TRUE(l.Items(1).ShowFrame);
         },
         false},
        {"line feeds alone end lines",
         ListText({"[Object]", "Type=2", "Name=Unix", "ParameterName=eth0", "ShowFrame=True"},
                  "\n"),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 1);
             EXPECT_EQ(l.Items(0).Name, "Unix");
             // With line feeds alone the value must come out the same as with both characters, or
             // the adapter would not be found by its name.
             EXPECT_EQ(l.Items(0).ParameterName, "eth0");
             EXPECT_TRUE(l.Items(0).ShowFrame);
         }},
        {"identifiers stay unique among diagrams and rules",
         ListText({"[Object]", "Type=2", "Name=A", "ID=500",
                   "Filter=AdvancedFilter:0:ID=500|Service=1|Protocol=2", "[Object]", "Type=2",
                   "Name=B", "ID=500", "[Object]", "Type=2", "Name=C",
                   "Filter=AdvancedFilter:0:ID=0|Service=1|Protocol=2:ID=600|Service=3|Protocol=2",
                   "[Object]", "Type=2", "Name=D", "ID=-3"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 4);
             // The rule inside the same section also asks for 500, as does the second diagram;
             // both have to take other numbers.
             EXPECT_EQ(l.Items(0).ID, 500); // the first owner keeps it
             EXPECT_EQ(l.Items(2).FilterSettings->Rules(1).ID, 600);
             std::set<int32_t> ids;
             for (int i = 0; i < l.Count(); ++i) {
                 ids.insert(l.Items(i).ID);
                 for (int32_t rule : l.Items(i).FilterSettings->RuleIds())
                     ids.insert(rule);
             }
             // Four diagrams and three rules, one in A and two in C, make 4 + 3 = 7 distinct
             // numbers. Diagrams and rules share one number space, hence the single set.
             EXPECT_EQ(ids.size(), 7u);
             EXPECT_FALSE(ids.count(0));
             // The set is ordered, so its first element is the smallest. This also shows that the
             // -3 of the last diagram and the 0 of a rule were replaced.
             EXPECT_GE(*ids.begin(), 50);
         }},
        {"totals restart with the program when asked",
         ListText(
             {"[Object]", "Type=2", "Name=T", "Recv=5", "Sent=6", "PacketsIn=7", "PacketsOut=8"}),
         [](TDiagramList& l, TColorSchemes&) {
             ASSERT_EQ(l.Count(), 1);
             // Without the reset the sum would be 5 + 6 + 7 + 8 = 26.
             EXPECT_EQ(l.Items(0).Recv + l.Items(0).Sent + l.Items(0).PacketsIn +
                           l.Items(0).PacketsOut,
                       0);
         },
         true, 0},
    };
    for (const TLoadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Fresh schemes for each case, because the one with old colours adds two, which would
        // change the counts and names seen by others. The path lies in a folder the test never
        // creates, so there are no saved schemes to read.
        Manager->ColorSchemes = std::make_unique<TColorSchemes>(
            QString::fromStdString((Dir / "none" / "schemes.dat").string()));
        DataRec().ResetPeriodId = c.ResetPeriodId;
        // The profile is global and some defaults depend on it, so it is set before the load and
        // put back to Linux after the loop.
        SetOsProfile(c.Os);
        WriteFile(ListFile(), c.Text);
        auto list = NewList();
        // The check below looks at the list this call fills, so the load has to come first.
        EXPECT_EQ(list->LoadDiagrams(), c.Complete);
        c.Check(*list, *Manager->ColorSchemes);
    }
    SetOsProfile(TOsProfile::Linux());
}

TEST_F(DiagramListTest, AFilterIsKeptWhenItsNamesDoNotResolve) {
    // A resolver with an empty table makes the host and service names in the filter unknown
    // without asking the network, so the result is the same on every machine.
    SetSystemResolver(std::make_shared<TTableResolver>());
    const std::string filter =
        "AdvancedFilter:0:ID=777|Service=0|Protocol=15|IPFilter=nohost.example,10.0.0.1|"
        "PortRemoteFilter=nosuchservice";
    // The filter mixes a host name that cannot be resolved with a plain address. The whole text
    // must come back, not just the part that resolved.
    WriteFile(ListFile(), ListText({"[Object]", "Type=2", "Name=F", "Filter=" + filter}));
    auto list = NewList();
    ASSERT_TRUE(list->LoadDiagrams());
    ASSERT_TRUE(list->SaveDiagrams());
    // The resolver is global; it is taken out again so that later tests do not inherit the empty
    // table.
    SetSystemResolver(nullptr);
    // The line ends on both sides make this a match of the whole line, so text lost or added at
    // either end fails.
    EXPECT_NE(ReadFile(ListFile()).find("\r\nFilter=" + filter + "\r\n"), std::string::npos);
}

// A save has to be all or nothing: if writing stops half-way, the previous file stays as it was
// and the temporary one is removed. The second half covers the two flags that forbid saving.
TEST_F(DiagramListTest, ASaveReplacesTheFileOnlyWhenTheNewOneIsComplete) {
    auto list = NewList();
    list->Add().Name = "First";
    ASSERT_TRUE(list->SaveDiagrams());
    const std::string before = ReadFile(ListFile());
    // Makes the new text much longer than the old one, so that it cannot fit in the limit set
    // below.
    for (int i = 0; i < 20; ++i)
        list->Add().Name = "More";

    // A file-size limit makes writing fail part-way, even for root.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default this signal ends the process when a write goes past the limit. Ignored, the write
    // simply fails with an error, which is what the save has to handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Room for the first diagram and 100 bytes more, so writing starts well and fails later. Only
    // the soft limit is lowered, since a lowered hard limit could not be raised again without
    // privileges.
    tiny.rlim_cur = before.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The result is kept and checked after the limit and the signal handler are restored, so the
    // checks themselves run under normal conditions.
    const bool saved = list->SaveDiagrams();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(ListFile()), before);
    EXPECT_FALSE(fs::exists(ListDir / "SKV.$$$"));

    // Nothing is written while the program closes or the session ends.
    list->SaveLocked = true;
    // Each flag is tested alone, with the other one off, so either of them must be enough to
    // refuse a save.
    EXPECT_FALSE(list->SaveDiagrams());
    list->SaveLocked = false;
    list->Closing = true;
    EXPECT_FALSE(list->SaveDiagrams());
    EXPECT_EQ(ReadFile(ListFile()), before);
}

// After an incomplete load, the next save would lose whatever was not understood. The old file
// must therefore first move to "SKV.dat.bad" unchanged, and this must happen once per load, not on
// each save.
TEST_F(DiagramListTest, AFileThatCouldNotBeReadWholeIsKeptAsideBeforeTheNextSave) {
    struct Case {
        const char* Name;
        // A std::string with an explicit length where needed, because one of the texts holds zero
        // bytes that would end a C string.
        std::string Text;
        bool AsFolder = false;
    };
    const Case cases[] = {
        {"count is no number",
         "Stream 1.1 File\r\nCount=seven\r\n[Object]\r\nType=2\r\nName=A\r\n"},
        {"not a list at all", std::string("\0\0\0\xff\xfe garbage", 13)},
        {"lower-case markers", ListText({"[Object]", "Type=2", "Name=A", "[object]", "Name=B"})},
        {"a folder in its place", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts each case in an empty folder; a copy left by the case before would take the name
        // the next one is checked for.
        fs::remove_all(ListDir);
        fs::create_directories(ListDir);
        if (c.AsFolder)
            WriteFile(ListFile() / "inside", "x");
        else
            WriteFile(ListFile(), c.Text);
        auto list = NewList();
        EXPECT_FALSE(list->LoadDiagrams());
        list->Add().Name = "New";
        // Failing to read the old file must not prevent saving: the save succeeds once the old one
        // is out of the way, even when a folder stood there.
        ASSERT_TRUE(list->SaveDiagrams());
        if (c.AsFolder)
            EXPECT_TRUE(fs::is_directory(ListDir / "SKV.dat.bad"));
        else
            EXPECT_EQ(ReadFile(ListDir / "SKV.dat.bad"), c.Text);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the file begins with the text. It shows that the new list is in place under the usual
        // name.
        EXPECT_EQ(ReadFile(ListFile()).rfind("Stream 1.1 File\r\nCount=0\r\n[Object]", 0), 0u);
        ASSERT_TRUE(list->SaveDiagrams()); // the list's own file is simply replaced
        EXPECT_FALSE(fs::exists(ListDir / "SKV.dat.bad.2"));
    }

    // An empty list is a list: nothing to keep.
    fs::remove_all(ListDir);
    // Just the header with no sections. This loads completely, so the following save replaces it
    // without keeping a copy, unlike the damaged files above.
    WriteFile(ListFile(), ListText({}));
    auto list = NewList();
    EXPECT_TRUE(list->LoadDiagrams());
    ASSERT_TRUE(list->SaveDiagrams());
    EXPECT_FALSE(fs::exists(ListDir / "SKV.dat.bad"));
}

// Loading first brings over a list found in the program folder. A user's own list moves, the
// shipped templates are copied and stay for other users, and an existing list in the data folder
// wins. When both folders are the same, the file must survive as it is.
TEST_F(DiagramListTest, MigrationFromTheProgramFolder) {
    const std::string templates = ReadFile(fs::path(SKV_SOURCE_DIR) / "resources" / "skv.dat");
    const std::string old = ListText({"[Object]", "Type=2", "Name=Old"});
    const std::string mine = ListText({"[Object]", "Type=2", "Name=Mine"});
    struct Case {
        const char* Name;
        // The names differ in letter case on purpose: the list has to be found under each
        // spelling, also where the file system tells them apart.
        const char* ProgramFile;
        std::string ProgramText;
        std::string DataText; // empty: no list yet
        bool SameFolder;
        std::string ExpectData;
        // Tells a move from a copy: false for the user's list, true for the templates.
        bool ProgramFileStays;
        QString FirstName;
    };
    const Case cases[] = {
        {"a user's list moves", "skv.dat", old, "", false, old, false, "Old"},
        {"shipped templates are copied and stay", "skv.dat", templates, "", false, templates, true,
         "Graph in the tray"},
        {"an existing list is never replaced", "SKV.DAT", old, mine, false, mine, false, "Mine"},
        {"the program folder is the data folder", "SKV.dat", old, "", true, old, true, "Old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(ListDir);
        fs::remove_all(ProgDir);
        fs::create_directories(ListDir);
        fs::create_directories(ProgDir);
        if (!c.DataText.empty())
            WriteFile(ListFile(), c.DataText);
        // The list comes before the program file, because the path of that file is taken from the
        // list's own ProgramDir, which the shared folder case changes.
        auto list = NewList();
        if (c.SameFolder)
            list->ProgramDir = ListDir;
        const fs::path programFile = list->ProgramDir / c.ProgramFile;
        WriteFile(programFile, c.ProgramText);
        list->LoadDiagrams();
        // Looks the file up as the program does instead of using ListFile(), so the check does not
        // depend on the letter case of the name it ended up with.
        EXPECT_EQ(ReadFile(TDiagramList::FindListFile(ListDir)), c.ExpectData);
        EXPECT_EQ(fs::exists(programFile), c.ProgramFileStays);
        EXPECT_FALSE(fs::exists(ListDir / "SKV.$$$"));
        ASSERT_GE(list->Count(), 1);
        // The right bytes on disk are not enough: the same call must also have loaded them.
        EXPECT_EQ(list->Items(0).Name, c.FirstName);
    }
}

// Cleaning comes with numbering: characters such as a colon, an asterisk or a control character
// become spaces, the ends are trimmed, and a name already taken gets the next free number.
TEST_F(DiagramListTest, MakeUniqueNameCleansAndNumbers) {
    auto list = NewList();
    list->Add().Name = "Net";
    // Differs from the first only in letter case. For "Net" the names "Net" and "Net 2" are both
    // taken, so the answer is "Net 3".
    list->Add().Name = "net";
    list->Add().Name = "Net 2";
    const std::pair<QString, QString> cases[] = {
        {"Net", "Net 3"},
        {"  a:b\tc?  ", "a b c"},
        {"\x01x*y\x1f", "x y"},
        {"Unique", "Unique"}, // its own name does not count
    };
    for (const auto& [name, expected] : cases) {
        // The diagram is in the list while its name is made unique, so the search must leave it
        // out; otherwise "Unique" would collide with itself.
        TDiagram& d = list->Add();
        d.Name = name;
        list->MakeUniqueName(d);
        EXPECT_EQ(d.Name, expected) << qPrintable(name);
        // Removed again so that the names of one case do not count in the next. The reference must
        // not be used after this.
        list->Remove(&d);
    }
}

// Records what enabling and disabling show and flush.
struct TRecorder : TDiagramDisplay, TStatSink {
    // Calls from both interfaces go into one sequence, so the test can check their order across
    // the two, such as a flush before the icons are removed.
    std::vector<std::string> Calls;
    void AddTrayIcons(TDiagram& d) override { Calls.push_back("tray " + d.Name.toStdString()); }
    void OpenWindow(TDiagram& d) override { Calls.push_back("open " + d.Name.toStdString()); }
    void RemoveIcons(TDiagram& d) override { Calls.push_back("remove " + d.Name.toStdString()); }
    void ShowWindow(TDiagram& d, bool quiet) override {
        Calls.push_back((quiet ? "show quietly " : "show ") + d.Name.toStdString());
    }
    bool Tick() override { return false; }
    void FlushDiagram(TDiagram& d) override { Calls.push_back("flush " + d.Name.toStdString()); }
    void FlushAll() override {}
};

// Follows two diagrams, a tray graph and a window, through enabling and disabling on the manager's
// own list. The recorder takes the place of both the display and the statistics, so the expected
// calls show what happened, in which order, and also which calls did nothing.
TEST_F(DiagramListTest, EnablingAndDisablingShowFlushAndFind) {
    TRecorder rec;
    Manager->SetStatistics(&rec);
    TDiagramList& list = *Manager->DiagramList;
    list.Display = &rec;
    TDiagram& tray = list.Add();
    tray.Name = "T";
    // Off at the start, because enabling a diagram that is already on does nothing, as the
    // repeated call below shows.
    tray.Enabled = false;
    TDiagram& win = list.Add();
    win.Name = "W";
    win.DiagramType = IndexOfTypeId(dtWindow);
    win.Enabled = false;
    TDiagram stranger;

    list.EnableDiagram(&tray, false);
    list.EnableDiagram(&win, false);
    list.EnableDiagram(&tray, false); // already enabled: nothing
    // Not in the list, so nothing may be shown for it; the recorded calls name just the other two.
    list.EnableDiagram(&stranger, true);
    EXPECT_EQ(rec.Calls, (std::vector<std::string>{"tray T", "open W"}));
    EXPECT_TRUE(tray.Enabled && win.Enabled);
    // A diagram owns a run of consecutive icon numbers counted from its base, at least ten of
    // them. That is how any number inside the run, such as base + 4, leads back to its diagram.
    EXPECT_EQ(tray.IconIds[9], tray.BaseIconId + 9);
    EXPECT_NE(tray.BaseIconId, win.BaseIconId); // a fresh block each
    EXPECT_EQ(list.FindByIconId(tray.BaseIconId + 4), &tray);
    EXPECT_EQ(list.FindByIconId(win.BaseIconId), &win);
    EXPECT_TRUE(list.AnyTrayEnabled());

    rec.Calls.clear();
    // The icons go and the statistics are flushed, but the flag stays set. So the next call still
    // finds the diagram enabled and does the same work again, which is why the flush and removal
    // of T appear twice below.
    list.DisableDiagram(&tray, true); // keeps the flag: a restart to come
    EXPECT_TRUE(tray.Enabled);
    list.DisableDiagram(&tray, false);
    list.DisableDiagram(&tray, false); // already disabled: nothing
    list.DisableDiagram(&win, false);  // no window was really opened: nothing to close
    EXPECT_EQ(rec.Calls,
              (std::vector<std::string>{"flush T", "remove T", "flush T", "remove T", "flush W"}));
    // The icon numbers of a disabled diagram no longer lead to it.
    EXPECT_EQ(list.FindByIconId(tray.BaseIconId), nullptr);
    EXPECT_FALSE(list.AnyEnabled());

    // Switched on again so that DisableAll() has something to switch off.
    list.EnableDiagram(&win, false);
    list.DisableAll(true);
    EXPECT_FALSE(win.Enabled);
    EXPECT_TRUE(list.Closing);
    EXPECT_FALSE(list.SaveDiagrams());
    // The recorder lives on this function's stack, while the manager and its list outlive it; both
    // pointers are cleared before it goes.
    Manager->SetStatistics(nullptr);
    list.Display = nullptr;
}

} // namespace
} // namespace skv::test
