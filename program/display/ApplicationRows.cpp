/*
 * Turns the rows of the application list into a table that Qt views can show, with names and icons
 * taken from .desktop files. TDesktopEntries reads the files once, in its constructor, and keeps
 * the parsed entries with an index by file ID. Each Refresh of TApplicationModel copies the
 * current figures and looks up an entry only for rows that are new. The views then read everything
 * through data(), which formats the stored figures on request. Two free functions at the end
 * choose the text that explains an empty or unavailable list.
 */
#include "program/display/ApplicationRows.h"

#include "program/foundation/Formatting.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QList>

namespace skv {

namespace {

// The desktop entry format's escapes in string values.
QString Unescape(const QByteArray& value) {
    QString out;
    const QString s = QString::fromUtf8(value);
    for (int i = 0; i < s.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (s[i] != QLatin1Char('\\') || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // Taking the next character here also steps over it, so a doubled backslash gives one
        // backslash and cannot start a second escape. An unknown escape gives the character
        // itself, so "\;" becomes ";".
        const QChar c = s[++i];
        out += c == QLatin1Char('s')   ? QStringLiteral(" ")
               : c == QLatin1Char('n') ? QStringLiteral("\n")
               : c == QLatin1Char('t') ? QStringLiteral("\t")
               : c == QLatin1Char('r') ? QStringLiteral("\r")
                                       : QString(c);
    }
    return out;
}

// The program of an Exec line: its first word (quotes allowed), without folder.
QString ExecBase(const QString& exec) {
    QString word;
    const QString s = exec.trimmed();
    if (s.startsWith(QLatin1Char('"'))) {
        // The search starts behind the opening quote. For "/opt/My App/run" in quotes, followed by
        // %U, the word is /opt/My App/run and the result is "run". Without a closing quote the
        // length -1 takes the whole rest.
        const int end = s.indexOf(QLatin1Char('"'), 1);
        word = s.mid(1, end < 0 ? -1 : end - 1);
    } else {
        word = s.section(QLatin1Char(' '), 0, 0);
    }
    // "env VAR=x program" starts the program after the assignments.
    if (word == QLatin1String("env")) {
        // With "env LANG=C foo --x=1" the first word without '=' is "foo". If only assignments
        // follow, the word stays "env".
        for (const QString& w : s.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1))
            if (!w.contains(QLatin1Char('='))) {
                word = w;
                break;
            }
    }
    return QFileInfo(word).fileName();
}

} // namespace

// Goes through the text line by line and takes keys only while inside the [Desktop Entry] group,
// so same-named keys of other groups, such as those of desktop actions, cannot overwrite the
// entry's own. When a key is repeated within the group, the last one counts.
std::optional<TDesktopApp> ParseDesktopFile(const QByteArray& text, const QString& id) {
    TDesktopApp app;
    app.Id = id;
    bool inEntry = false;
    bool isApplication = false;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        // Only the first '=' separates key and value, so "Exec=env A=b foo" keeps "env A=b foo" as
        // its value. A line without '=' or with nothing before it is skipped.
        const int eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        // Keys are compared whole, so a translated key such as "Name[de]" matches none of these
        // and the untranslated name is used.
        if (key == "Type")
            isApplication = value == "Application";
        else if (key == "Name")
            app.Name = Unescape(value);
        else if (key == "Icon")
            app.Icon = Unescape(value);
        else if (key == "StartupWMClass")
            app.WmClass = Unescape(value);
        else if (key == "Exec")
            app.ExecBase = ExecBase(Unescape(value));
        else if (key == "Hidden" && value == "true")
            return std::nullopt;
    }
    if (!isApplication || app.Name.isEmpty())
        return std::nullopt;
    return app;
}

TDesktopEntries::TDesktopEntries(const QStringList& applicationDirs) {
    for (const QString& dir : applicationDirs) {
        const QString root = QDir(dir).absolutePath();
        QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop file ID: the path below the folder with '/' as '-'.
            QString id = QDir(root).relativeFilePath(path);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // Folders are read in the given order, so the first file with an ID wins. A file
            // skipped below for its size or because it cannot be opened does not claim its ID, and
            // a later folder can still supply it.
            if (FById.count(id))
                continue;
            QFile f(path);
            // Far larger than any real entry: a stray big file is not read whole.
            if (f.size() > 256 * 1024 || !f.open(QIODevice::ReadOnly))
                continue;
            if (std::optional<TDesktopApp> app = ParseDesktopFile(f.readAll(), id)) {
                // The size before the push is the index the new entry will get, so these two lines
                // must stay in this order. Indices are stored because growing the vector would
                // invalidate pointers.
                FById.emplace(id, FApps.size());
                FApps.push_back(std::move(*app));
            } else {
                FById.emplace(id, SIZE_MAX); // hidden here: hides it in later folders too
            }
        }
    }
}

// The order is the priority used by the constructor: the user's own folder comes first and can
// replace or hide system entries. A variable that is set but empty gets the default just like an
// unset one.
QStringList TDesktopEntries::XdgApplicationDirs() {
    QStringList dirs;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    dirs << home + QStringLiteral("/applications");
    QString data = qEnvironmentVariable("XDG_DATA_DIRS");
    if (data.isEmpty())
        data = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& d : data.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        dirs << d + QStringLiteral("/applications");
    return dirs;
}

// Runs one pass per rule, so a file ID match always wins over a window class match, even one
// earlier in the list, and a class match over a program name. The key "firefox" tries the IDs
// "firefox" and "firefox.desktop" first. A hidden ID is passed over and the later rules still
// apply. The pointer leads into FApps and lives only as long as this object.
const TDesktopApp* TDesktopEntries::Match(const QString& key) const {
    if (key.isEmpty())
        return nullptr;
    for (const QString& id : {key, key + QStringLiteral(".desktop")})
        if (const auto it = FById.find(id); it != FById.end() && it->second != SIZE_MAX)
            return &FApps[it->second];
    for (const TDesktopApp& app : FApps)
        if (!app.WmClass.isEmpty() && app.WmClass.compare(key, Qt::CaseInsensitive) == 0)
            return &app;
    for (const TDesktopApp& app : FApps)
        if (!app.ExecBase.isEmpty() && app.ExecBase.compare(key, Qt::CaseInsensitive) == 0)
            return &app;
    return nullptr;
}

// The entries are not owned and must outlive the model, since they are consulted on later
// refreshes. With null, applications go by their keys and have no icon.
TApplicationModel::TApplicationModel(const TDesktopEntries* entries, QObject* parent)
    : QAbstractTableModel(parent), FEntries(entries) {}

QString TApplicationModel::NameOf(const QString& key) const {
    const TDesktopApp* app = FEntries ? FEntries->Match(key) : nullptr;
    return app ? app->Name : key;
}

void TApplicationModel::Refresh(const TApplicationList& list,
                                const std::function<TAppPeriodTotals(const QString&)>& periods) {
    const std::vector<TApplicationRow>& rows = list.Rows();
    // Rows are only ever added to the list, in the same order: existing rows change in place
    // and new ones are appended, so a view keeps its selection and scroll position.
    const size_t before = FRows.size();
    if (rows.size() > before) {
        // Qt requires this announcement before the rows are added. With 3 rows before and 5 now,
        // it announces rows 3 to 4.
        beginInsertRows({}, int(before), int(rows.size()) - 1);
        for (size_t i = before; i < rows.size(); ++i) {
            TRow r;
            const TDesktopApp* app = FEntries ? FEntries->Match(rows[i].Key) : nullptr;
            r.Name = app ? app->Name : rows[i].Key;
            r.Icon = app ? app->Icon : QString();
            FRows.push_back(std::move(r));
        }
    }
    // Row i here belongs to row i of the list. New rows get their figures in this loop too, before
    // endInsertRows lets views read them.
    for (size_t i = 0; i < rows.size() && i < FRows.size(); ++i) {
        FRows[i].App = rows[i];
        FRows[i].Periods = periods ? periods(rows[i].Key) : TAppPeriodTotals{};
    }
    if (rows.size() > before)
        endInsertRows();
    // Only rows that existed before need this signal, since inserted ones are read afresh. With 3
    // rows before and 5 now, it covers rows 0 to 2.
    if (before > 0)
        emit dataChanged(index(0, 0), index(int(std::min(before, FRows.size())) - 1, colCount - 1));
}

int TApplicationModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(FRows.size());
}

int TApplicationModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

QVariant TApplicationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(FRows.size()))
        return {};
    const TRow& r = FRows[size_t(index.row())];
    // The raw figure of the row's column, shared by display and sorting; the name column has none
    // and gives an invalid value.
    const auto number = [&]() -> QVariant {
        switch (index.column()) {
        case colRateIn:
            return r.App.RateIn;
        case colRateOut:
            return r.App.RateOut;
        case colTotalIn:
            return qulonglong(r.App.TotalIn);
        case colTotalOut:
            return qulonglong(r.App.TotalOut);
        case colToday:
            return qlonglong(r.Periods.Day);
        case colMonth:
            return qlonglong(r.Periods.Month);
        default:
            return {};
        }
    };
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == colName)
            return r.Name;
        if (index.column() == colRateIn || index.column() == colRateOut)
            return FormatSpeed(int64_t(number().toDouble() + 0.5));
        return FormatBytes(0, number().toLongLong());
    case SortRole:
        // Sorting uses the unformatted figures, because formatted texts would order by characters
        // and not by size. Names are lowered so that case does not split the order.
        return index.column() == colName ? QVariant(r.Name.toLower()) : number();
    case KeyRole:
        return r.App.Key;
    case Qt::ToolTipRole:
        if (index.column() != colName)
            return {};
        return r.App.Path.isEmpty()
                   ? r.App.Key
                   : r.App.Key + QStringLiteral("\n") + r.App.Path +
                         (r.App.Command.isEmpty() ? QString()
                                                  : QStringLiteral("\n") + r.App.Command);
    case Qt::DecorationRole:
        if (index.column() != colName || r.Icon.isEmpty())
            return {};
        return QFileInfo(r.Icon).isAbsolute() ? QIcon(r.Icon) : QIcon::fromTheme(r.Icon);
    case Qt::TextAlignmentRole:
        return index.column() == colName ? QVariant()
                                         : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    default:
        return {};
    }
}

QVariant TApplicationModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= colCount)
        return {};
    // The entries follow the order of TColumn, so a new column needs its caption at the same
    // place. A missing one would become string index 0 without a compile error.
    static constexpr int kHeaders[colCount] = {
        sAppColumnName,     sAppColumnRateIn, sAppColumnRateOut, sAppColumnTotalIn,
        sAppColumnTotalOut, sAppColumnToday,  sAppColumnMonth};
    return LoadStr(kHeaders[section]);
}

// Passing true for anyRow keeps an empty list from counting as a reason: when the state is
// Available the result is empty, even if nothing has been counted yet. No engine at all is treated
// as switched off.
QString ApplicationsUnavailableText(const TCountManager* engine) {
    return ApplicationsStateText(
        engine ? engine->ApplicationsState() : TCountManager::TApplicationsState::EngineOff, true);
}

QString ApplicationsStateText(TCountManager::TApplicationsState state, bool anyRow) {
    using S = TCountManager::TApplicationsState;
    switch (state) {
    case S::EngineOff:
        return LoadStr(sAppEngineOff);
    case S::NotCounted:
        return LoadStr(sAppNotCounted);
    case S::NoMeans:
        return LoadStr(sAppNoMeans);
    case S::Available:
        break;
    }
    return anyRow ? QString() : LoadStr(sAppNoneYet);
}

} // namespace skv
