// Feeds arbitrary text to the list file reader: the object stream's own readers, then the
// diagram list as it loads. Checks that every diagram read keeps the model's invariants, that
// identifiers are unique, that nothing written can break a line, and that what is written
// reads back to the same text.
#include "fuzz/common/HashResolver.h"
#include "program/diagrams/AnStream.h"
#include "program/diagrams/ColorSchemes.h"
#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramStream.h"
#include "program/diagrams/DiagramTypes.h"
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using namespace skv;

using fuzz::Check;
using fuzz::THashResolver;

// Asks the generic readers for the keys a diagram uses and a few more.
struct TProbe : TClass {
    void ReadFromStream(TAnStream& s) override {
        for (const char* key : {"Name", "Type", "Count", "ID", "Recv", "Enabled", "Day", ""}) {
            const QString k = QString::fromLatin1(key);
            (void)s.ReadInteger(k);
            (void)s.ReadInt64(k);
            (void)s.ReadString(k);
            (void)s.ReadText(k);
            (void)s.ReadBool(k);
            (void)s.ValueExists(k);
            try {
                (void)s.ReadIntegerStrict(k);
            } catch (const EConvertError&) {
            }
            try {
                (void)s.ReadComp(k);
            } catch (const EConvertError&) {
            }
            try {
                (void)s.ReadDate(k);
            } catch (const EConvertError&) {
            }
        }
    }
};

void ProbeGenericReaders(const std::string& text) {
    try {
        TAnStream s(TInMemory{}, false, text);
        for (int sections = 0; !s.AtEnd(); ++sections) {
            Check(sections <= static_cast<int>(text.size()));
            std::unique_ptr<TClass> probe = std::make_unique<TProbe>();
            s.ReadObject(probe);
        }
    } catch (const EConvertError&) {
    }
}

struct TContext {
    TColorSchemes Schemes{QStringLiteral("/nonexistent/skv-fuzz/schemes.dat")};
    THashResolver Resolver;
};

// Reads a list text as loading does; false when its header cannot be read.
bool ReadList(const std::string& text, TDiagramList& list, TContext& context) {
    try {
        TDiagramStream in(TInMemory{}, false, text);
        in.UseList(list);
        in.Schemes = &context.Schemes;
        in.Resolver = &context.Resolver;
        in.WorkArea = QRect(0, 0, 1920, 1040);
        list.ReadFrom(in);
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

std::string WriteList(const TDiagramList& list) {
    TDiagramStream out(TInMemory{}, true);
    list.WriteTo(out);
    Check(out.Close());
    return out.Text();
}

void CheckDiagrams(TDiagramList& list) {
    std::set<int32_t> ids;
    size_t idCount = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TDiagram& d = list.Items(i);
        Check(d.DiagramLength >= 1);
        Check(d.History.Length() == d.DiagramLength);
        Check(d.IconsCount >= 1 && d.IconsCount <= 8);
        Check(d.ScalingMode >= 0 && d.ScalingMode <= 3);
        Check(d.DiagramType >= 0 && d.DiagramType < DiagramTypeCount());
        Check(d.TimeInterval > 0 && IndexOfInterval(d.TimeInterval) > 0);
        Check(d.History.Interval() == d.TimeInterval);
        Check(d.FilterSettings != nullptr);
        Check(d.ID > 0);
        ids.insert(d.ID);
        ++idCount;
        for (int rule : d.FilterSettings->RuleIds()) {
            Check(rule > 0);
            ids.insert(rule);
            ++idCount;
        }
    }
    Check(ids.size() == idCount); // no identifier has two owners
}

// Only whole lines: every line break is the writer's own CR LF.
void CheckLines(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r')
            Check(i + 1 < text.size() && text[i + 1] == '\n');
        if (text[i] == '\n')
            Check(i > 0 && text[i - 1] == '\r');
    }
}

void CheckUniqueNames(TDiagramList& list) {
    if (list.Count() > 100)
        return;
    for (int i = 0; i < list.Count(); ++i)
        list.MakeUniqueName(list.Items(i));
    std::set<QString> names;
    for (int i = 0; i < list.Count(); ++i) {
        const QString& name = list.Items(i).Name;
        for (QChar c : name)
            Check(c.unicode() >= 32 && !QStringLiteral("\"*/:<>?|").contains(c));
        Check(names.insert(name.toCaseFolded()).second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        RegisterDiagramTypes(QSize(1920, 1080));
        RegisterIntervals();
        return true;
    }();
    (void)registered;
    if (size > 16384)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    ProbeGenericReaders(text);

    TContext context;
    TDiagramList first;
    if (!ReadList(text, first, context))
        return 0;
    CheckDiagrams(first);
    const std::string written = WriteList(first);
    CheckLines(written);

    // What was written reads back to the same diagrams, which write the same text.
    TDiagramList second;
    Check(ReadList(written, second, context));
    Check(second.Count() == first.Count());
    CheckDiagrams(second);
    Check(WriteList(second) == written);

    CheckUniqueNames(first);
    return 0;
}
