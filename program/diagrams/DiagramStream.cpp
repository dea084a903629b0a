/*
 * Turns diagrams into the key lines of the list file and back. ReadObject takes one section, looks
 * at its type and lets a new TDiagram fill itself from the keys it finds; older keys and nameless
 * templates are understood as well, while writing uses the current keys only. Colour schemes,
 * adapters and the name resolver come from the stream when it is a TDiagramStream, otherwise from
 * the loader host, if one is set. UseList takes them from a list's host and so belongs before the
 * first read.
 */
#include "program/diagrams/DiagramStream.h"
#include "program/conditions/Condition.h"

#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramHost.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"
#include "program/foundation/Settings.h"
#include "program/platform/Clock.h"
#include "program/platform/OsProfile.h"

#include <QGuiApplication>
#include <QScreen>

namespace skv {

namespace {

const char* const UserSchemeName = "User scheme";
const char* const XPTrayScheme = "Blue Tray";
const char* const ClassicTrayScheme = "Old-style";
// Old files kept the length in samples of 16 columns per tray icon.
constexpr int32_t ColumnsPerIcon = 16;
constexpr int32_t MaxIcons = 8;
constexpr int DefaultIntervalPosition = 2; // one second
constexpr int16_t DefaultScalingMode = 2;  // automatic
constexpr int32_t DefaultScalingValue = 16;

// Adds to the conditions the diagram already has, so it suits a newly made one.
void ReadConditions(TDiagram& diagram, const QString& text) {
    for (auto& condition : ConditionsFromText(text))
        diagram.Conditions.push_back(std::move(condition));
}
QString StoredConditions(const TDiagram& diagram) {
    return ConditionsToText(diagram.Conditions);
}

bool AnyWiFiAdapter(const TAdapterDirectory* adapters) {
    return adapters && adapters->AnyWireless();
}

// What reading draws on: the diagram stream's context, or the count manager whose list is
// being loaded when a plain object stream reads a diagram.
struct TReadContext {
    TDiagramList* List = nullptr;
    TColorSchemes* Schemes = nullptr;
    const TAdapterDirectory* Adapters = nullptr;
    TNameResolver* Resolver = nullptr;
    QRect WorkArea;
};

// With neither a diagram stream nor a loader host the context stays empty. Reading copes with
// that: it looks up no scheme by colours, draws no new identifier and leaves template windows
// where they are.
TReadContext ContextOf(TAnStream& stream) {
    TReadContext c;
    if (auto* ds = dynamic_cast<TDiagramStream*>(&stream)) {
        c.List = ds->List;
        c.Schemes = ds->Schemes;
        c.Adapters = ds->Adapters;
        c.Resolver = ds->Resolver;
        c.WorkArea = ds->WorkArea;
    } else if (TDiagramHost* host = LoaderHost()) {
        c.List = LoaderList();
        c.Schemes = host->Schemes();
        c.Adapters = host->Adapters();
        // Resolver stays null on this path, so a diagram with a filter makes its own while
        // reading.
        c.WorkArea = PrimaryWorkArea();
    }
    return c;
}

} // namespace

QRect PrimaryWorkArea() {
    // Screens exist only under a GUI application. Under a console one, or none, the rectangle is
    // empty, which readers take as "no area known".
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void TDiagramStream::UseList(TDiagramList& list) {
    List = &list;
    if (list.Host) {
        Schemes = list.Host->Schemes();
        Adapters = list.Host->Adapters();
    }
}

void TDiagramStream::ReadObject(std::unique_ptr<TClass>& object) {
    PushSection();
    ReadSection(false);
    // Another type leaves `object` as it came; the section is still popped, so the stream's state
    // is the same either way.
    if (ReadInteger(QStringLiteral("Type")) == kDiagramType) {
        object = std::make_unique<TDiagram>();
        object->ReadFromStream(*this);
    }
    PopSection();
}

void TDiagramStream::WriteObject(const TClass& object) {
    WriteRaw("[Object]");
    WriteInteger(QStringLiteral("Type"),
                 dynamic_cast<const TDiagram*>(&object) ? kDiagramType : kOtherType);
    object.WriteToStream(*this);
}

// The order of the steps carries meaning: the type comes first because the template's name, the
// icons and the reset period depend on it, sizes come before a template's placement, and the
// filter comes before the identifier.
void TDiagram::ReadFromStream(TAnStream& s) {
    const TReadContext context = ContextOf(s);
    auto has = [&s](const char* key) { return s.ValueExists(QLatin1String(key)); };
    auto integer = [&s](const char* key) { return s.ReadInteger(QLatin1String(key)); };
    auto boolean = [&s](const char* key) { return s.ReadBool(QLatin1String(key)); };
    auto text = [&s](const char* key) { return s.ReadString(QLatin1String(key)); };

    // A section without a name is a template: a ready-made diagram of its kind.
    const bool isTemplate = !has("Name");

    if (has("DiagramType")) {
        // The file holds a type's identifier, the member its position in the table. One that is
        // not in the table becomes position 0.
        const int position = IndexOfTypeId(integer("DiagramType"));
        DiagramType = position >= 0 && position < DiagramTypeCount() ? position : 0;
    }
    Name = isTemplate ? Type().Name : text("Name");
    if (has("Enabled"))
        Enabled = boolean("Enabled");
    // Overrides a stored flag: a wireless template starts enabled only where there is a wireless
    // adapter.
    if (isTemplate && Type().ID == dtWiFi)
        Enabled = AnyWiFiAdapter(context.Adapters);
    if (has("ShowFrame"))
        ShowFrame = boolean("ShowFrame");

    // Older files: length and interval under other keys, the icon count implied.
    if (has("DiagramLength") && has("TimeInterval")) {
        SetTimeInterval(integer("TimeInterval"));
        SetDiagramLength(integer("DiagramLength"));
        // Example: an old length that ends up as 64 columns means 64 / 16 = 4 icons. A current
        // IconsCount key, read next, takes precedence.
        if (Type().HasIcons)
            IconsCount = DiagramLength / ColumnsPerIcon;
    }
    if (Type().HasIcons && has("IconsCount"))
        IconsCount = integer("IconsCount");
    // A number out of range falls back to 1, not to the nearest limit: 0, from an old length below
    // 16, and 9 both give one icon.
    if (IconsCount < 1 || IconsCount > MaxIcons)
        IconsCount = 1;

    // Stored unchecked for the moment; the lookup below replaces a value the table does not know.
    if (has("TimeIntervalEx"))
        TimeInterval = integer("TimeIntervalEx");
    // Only the table's intervals are used; "custom" (0 ticks) is not one that can count.
    int position = TimeInterval > 0 ? IndexOfInterval(TimeInterval) : -1;
    if (position < 0)
        position = DefaultIntervalPosition;
    // Caption and ticks are taken from the same table entry, so the two always agree after
    // reading.
    const TIntervalEntry interval = GetInterval(position);
    IntervalCaption = interval.Caption;
    SetTimeInterval(interval.Ticks);

    if (has("DiagramLengthEx"))
        SetDiagramLength(integer("DiagramLengthEx"));
    NormaliseLength();

    // A template counts all adapters, even if its section names one.
    if (isTemplate)
        SetParameterName(QString::fromLatin1(AllAdaptersName));
    else if (has("ParameterName"))
        SetParameterName(text("ParameterName"));

    const int32_t mode = has("ScalingMode") ? integer("ScalingMode") : ScalingMode;
    // Checked while still 32 bits wide: narrowed first, 65538 would turn into 2 and pass as a
    // valid mode. For a bad mode the stored value is ignored too, as it belonged to that mode.
    if (mode < 0 || mode > 3) {
        ScalingMode = DefaultScalingMode;
        ScalingValue = DefaultScalingValue;
    } else {
        ScalingMode = static_cast<int16_t>(mode);
        if (has("ScalingValue"))
            ScalingValue = integer("ScalingValue");
    }

    // Files from before colour schemes: find the scheme with these colours, or add one.
    if (!isTemplate && context.Schemes && has("InputColor") && has("OutputColor") &&
        has("BackgroundColor") && !has("ColorScheme")) {
        TColorScheme colors;
        colors.Name = QString::fromLatin1(UserSchemeName);
        colors.InputColor = integer("InputColor");
        colors.OutputColor = integer("OutputColor");
        // Files without an average colour get the input colour for it, and a missing frame colour
        // becomes 0, so the search below always has five colours to compare.
        colors.AverageColor = has("AverageColor") ? integer("AverageColor") : colors.InputColor;
        colors.BackgroundColor = integer("BackgroundColor");
        colors.FrameColor = has("FrameColor") ? integer("FrameColor") : 0;
        // Searching first lets several old diagrams with the same colours share one scheme instead
        // of adding one each.
        TColorScheme* scheme = context.Schemes->FindByColors(
            colors.InputColor, colors.OutputColor, colors.AverageColor, colors.BackgroundColor,
            colors.FrameColor);
        if (!scheme) {
            scheme = &context.Schemes->Add(colors);
            context.Schemes->MakeUniqueName(*scheme);
        }
        // MakeUniqueName may have changed the name, so it is taken from the scheme and not from
        // the constant.
        SetColorScheme(scheme->Name);
    }
    if (has("ColorScheme"))
        SetColorScheme(text("ColorScheme"));
    // Comes after the stored scheme and replaces it: a graph template follows the system's look.
    if (isTemplate && Type().ID == dtGraph)
        SetColorScheme(
            QString::fromLatin1(OsProfile().IsXPPlus ? XPTrayScheme : ClassicTrayScheme));

    if (has("WindowX"))
        WindowX = integer("WindowX");
    if (has("WindowY"))
        WindowY = integer("WindowY");
    if (has("WindowW"))
        WindowW = integer("WindowW");
    if (has("WindowH"))
        WindowH = integer("WindowH");
    if (isTemplate && !context.WorkArea.isEmpty()) {
        const QRect& area = context.WorkArea;
        // Example: an area with left 0 and width 1920 puts a window 200 wide at 1720, flush with
        // the right edge. QRect::right() would be one less than left plus width.
        WindowX = area.left() + area.width() - WindowW;
        WindowY = area.top() + area.height() - WindowH;
    }

    if (has("ShowInput"))
        ShowInput = boolean("ShowInput");
    if (has("ShowOutput"))
        ShowOutput = boolean("ShowOutput");
    if (has("ShowAverage"))
        ShowAverage = boolean("ShowAverage");

    if (has("NtfConditions"))
        ReadConditions(*this, text("NtfConditions"));

    // A quota this version cannot read (a later version's, or a damaged line) does not
    // count, but goes back to the file unchanged.
    if (has("Quota")) {
        Quota = QuotaFromText(text("Quota"));
        UnreadQuota = Quota ? QString() : text("Quota");
    }

    if (has("Filter")) {
        // Declared outside the inner block because the resolver pointer must stay valid until
        // FromText has returned.
        std::unique_ptr<TBoundedResolver> own;
        TNameResolver* resolver = context.Resolver;
        if (!resolver) {
            own = std::make_unique<TBoundedResolver>(SystemResolver(), kResolveBudget, Clock());
            resolver = own.get();
        }
        FilterSettings =
            std::make_unique<TFilterSettings>(TFilterSettings::FromText(text("Filter"), *resolver));
    } else {
        // Gives the diagram an empty filter, so FilterSettings is never null after reading.
        FilterSettings = std::make_unique<TFilterSettings>();
    }

    if (has("ID")) {
        // Statistics tables are named by the identifier: only a positive one names one.
        ID = std::max(0, integer("ID"));
    } else if (context.List) {
        // The filter has been read by now, so NewId can also avoid the identifiers of this
        // diagram's own rules.
        ID = context.List->NewId(this, FilterSettings.get());
    }

    if (DataRec().ResetPeriodId == 0) {
        ResetTotals(); // totals start afresh with every program start
    } else {
        Sent = s.ReadInt64(QStringLiteral("Sent"));
        Recv = s.ReadInt64(QStringLiteral("Recv"));
        PacketsOut = s.ReadInt64(QStringLiteral("PacketsOut"));
        PacketsIn = s.ReadInt64(QStringLiteral("PacketsIn"));
    }
}

void TDiagram::WriteToStream(TAnStream& s) const {
    auto key = [](const char* k) { return QLatin1String(k); };
    // Once this line is in the file the diagram is no longer a template: the next read keeps its
    // stored position, scheme and adapter.
    s.WriteString(key("Name"), Name);
    s.WriteBool(key("Enabled"), Enabled);
    s.WriteInteger(key("DiagramLengthEx"), DiagramLength);
    s.WriteInteger(key("TimeIntervalEx"), TimeInterval);
    s.WriteString(key("ColorScheme"), ColorScheme);
    s.WriteBool(key("ShowFrame"), ShowFrame);
    // Writes the type's identifier, not the table position kept in DiagramType; reading translates
    // it back through IndexOfTypeId.
    s.WriteInteger(key("DiagramType"), Type().ID);
    s.WriteString(key("ParameterName"), ParameterName);
    s.WriteInteger(key("ScalingMode"), ScalingMode);
    s.WriteInteger(key("ScalingValue"), ScalingValue);
    s.WriteInteger(key("WindowX"), WindowX);
    s.WriteInteger(key("WindowY"), WindowY);
    s.WriteInteger(key("WindowW"), WindowW);
    s.WriteInteger(key("WindowH"), WindowH);
    s.WriteBool(key("ShowInput"), ShowInput);
    s.WriteBool(key("ShowOutput"), ShowOutput);
    s.WriteBool(key("ShowAverage"), ShowAverage);
    s.WriteString(key("NtfConditions"), StoredConditions(*this));
    if (FilterSettings)
        s.WriteString(key("Filter"), FilterSettings->ToText());
    // Totals are written for every diagram, though reading ignores them for a type whose reset
    // period is 0.
    s.WriteInt64(key("Sent"), Sent);
    s.WriteInt64(key("Recv"), Recv);
    s.WriteInt64(key("PacketsOut"), PacketsOut);
    s.WriteInt64(key("PacketsIn"), PacketsIn);
    if (Type().HasIcons)
        s.WriteInteger(key("IconsCount"), IconsCount);
    // A quota that was understood, or set since, is written afresh; otherwise the text that
    // reading kept goes back as it was. With neither there is no line.
    if (Quota)
        s.WriteString(key("Quota"), QuotaToText(*Quota));
    else if (!UnreadQuota.isEmpty())
        s.WriteString(key("Quota"), UnreadQuota);
    s.WriteInteger(key("ID"), ID);
}

} // namespace skv
