/*
 * Owns the diagrams in their order and moves them between memory and the list file. Loading first
 * takes over a file left in the program folder, then appends the diagrams one by one, settling
 * each one's identifiers before it joins the list. A loss noticed on the way sets FSetAside, and
 * the next save then renames the old file aside before the new one takes its place. Enabling and
 * disabling tell the Host about the counting and the Display about the screen; either may be null.
 */
#include "program/diagrams/DiagramList.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramHost.h"
#include "program/diagrams/DiagramStream.h"
#include "program/filters/FilterResolver.h"
#include "program/filters/FilterSettings.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace skv {

namespace fs = std::filesystem;

namespace {

const char* const ListName = "SKV.dat";
const char* const TempName = "SKV.$$$";
const char* const HeaderLine = "Stream 1.1 File";
// Characters a diagram name cannot hold (they would not do in a file name either).
const QString ForbiddenInName = QStringLiteral("\"*/:<>?|");

QString PathText(const fs::path& p) {
    return QFile::decodeName(p.c_str());
}

// A folder that cannot be examined counts as a different one: with an error code, equivalent
// returns false instead of throwing.
bool SameFolder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

std::string ReadAll(const fs::path& p, bool& ok) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read past the stream's own state, so this reflects the opening: a file that
    // would not open gives false, an empty one gives true and an empty text.
    ok = static_cast<bool>(in) || in.eof();
    return text;
}

// A list that names no diagram is a set of templates, such as the one shipped with the
// program; it holds nothing of the user's.
bool IsTemplateList(const fs::path& p) {
    bool ok = false;
    const std::string text = ReadAll(p, ok);
    if (!ok)
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then goes one past the size
        // and the loop stops.
        if (nl == std::string::npos)
            nl = text.size();
        // Compared at the start of a line only, so "ParameterName=" is not mistaken for a name.
        if (text.compare(pos, 5, "Name=") == 0)
            return false;
        pos = nl + 1;
    }
    return true;
}

// The file begins with the stream's header line (a byte-order mark, blanks and '>' aside).
bool StartsWithHeader(const std::string& text) {
    size_t b = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (b < text.size() && (text[b] == ' ' || text[b] == '>'))
        ++b;
    // b is at most text.size(), so compare cannot throw; a text shorter than the header simply
    // differs.
    return text.compare(b, std::char_traits<char>::length(HeaderLine), HeaderLine) == 0;
}

// A new or renamed file survives a power loss only once its folder entry is flushed too. Failure
// is ignored: the file is already in place by then.
void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool WriteSynced(const fs::path& p, const std::string& bytes) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so nothing is written
    // through it. A newly created file can be read by its owner only.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so each round goes on from `done`; an
        // interrupted call is repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    bool ok = done == bytes.size() && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when writing or flushing failed.
    return ::close(fd) == 0 && ok;
}

// Copies a file under a name that must not exist yet: the copy appears whole or not at all,
// and an existing file of that name is never replaced.
bool CopyNoReplace(const fs::path& from, const fs::path& to, const fs::path& temp) {
    bool ok = false;
    const std::string bytes = ReadAll(from, ok);
    if (!ok || !WriteSynced(temp, bytes)) {
        ::unlink(temp.c_str());
        return false;
    }
    // A hard link fails when the name exists, where a rename would replace it.
    ok = ::link(temp.c_str(), to.c_str()) == 0;
    ::unlink(temp.c_str());
    if (ok)
        SyncFolder(to.parent_path());
    return ok;
}

// "SKV.dat.bad", or the first of "SKV.dat.bad.2", ".3", ... that is free.
fs::path FreeAsideName(const fs::path& file) {
    fs::path candidate = file;
    candidate += ".bad";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name. With
    // ".bad" and ".bad.2" present, the result ends in ".bad.3".
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)) && n < 1000; ++n) {
        candidate = file;
        candidate += ".bad." + std::to_string(n);
    }
    return candidate;
}

bool IsBlankOrControl(QChar c) {
    return c.unicode() <= ' ';
}

} // namespace

TDiagramList::TDiagramList(TDiagramHost* host) : Host(host) {}

// Clears through Remove, so the host hears of each diagram before it is freed. A host that is set
// must therefore outlive the list.
TDiagramList::~TDiagramList() {
    Clear();
}

// Compares addresses without looking into the argument, so null or a diagram of another list just
// gives -1.
int TDiagramList::IndexOf(const TDiagram* diagram) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == diagram)
            return static_cast<int>(i);
    return -1;
}

TDiagram* TDiagramList::FindById(int32_t id) const {
    for (const auto& d : FItems)
        if (d->ID == id)
            return d.get();
    return nullptr;
}

TDiagram& TDiagramList::Add(std::unique_ptr<TDiagram> diagram) {
    diagram->Owner = this;
    diagram->EnsureIds();
    FItems.push_back(std::move(diagram));
    // FItems holds pointers, so this reference stays valid when the vector grows or is reordered,
    // until the diagram is removed.
    return *FItems.back();
}

TDiagram& TDiagramList::Add() {
    return Add(std::make_unique<TDiagram>(this));
}

bool TDiagramList::Remove(TDiagram* diagram) {
    const int i = IndexOf(diagram);
    if (i < 0)
        return false;
    // The driver's counters point at the diagram and its rules: they go before it does.
    if (Host)
        Host->DiagramRemoving(*diagram);
    // This frees the diagram: the caller's pointer is dead from here on.
    FItems.erase(FItems.begin() + i);
    return true;
}

// The order matters: disabling lets the host write the last counts while the tables still exist,
// DiagramDeleted then drops the tables, and Remove frees the diagram last.
bool TDiagramList::DeleteDiagram(TDiagram* diagram) {
    if (!Contains(diagram))
        return false;
    DisableDiagram(diagram, false);
    if (Host)
        Host->DiagramDeleted(*diagram);
    return Remove(diagram);
}

// Unlike DeleteDiagram, this neither disables the diagrams nor has their statistics deleted.
void TDiagramList::Clear() {
    while (!FItems.empty())
        Remove(FItems.back().get());
}

bool TDiagramList::AnyEnabled() const {
    return std::any_of(FItems.begin(), FItems.end(), [](const auto& d) { return d->Enabled; });
}

bool TDiagramList::AnyTrayEnabled() const {
    return std::any_of(FItems.begin(), FItems.end(),
                       [](const auto& d) { return d->Enabled && d->IsTray(); });
}

bool TDiagramList::Exchange(int a, int b) {
    if (a < 0 || b < 0 || a >= Count() || b >= Count())
        return false;
    std::swap(FItems[a], FItems[b]);
    return true;
}

// Without `restart` a diagram already enabled is left alone. With it, counting starts again and
// the Enabled flag is not touched, which pairs with DisableDiagram called with `keepEnabledFlag`.
void TDiagramList::EnableDiagram(TDiagram* diagram, bool restart) {
    if (!Contains(diagram) || (!restart && diagram->Enabled))
        return;
    if (!restart)
        diagram->Enabled = true;
    // Each start takes a new block of ten icon identifiers from the host; without a host the
    // diagram goes on with the base it has.
    diagram->Start(Host ? Host->NextIconId(10) : diagram->BaseIconId);
    if (Host)
        Host->DiagramEnabled(*diagram);
    if (!Display)
        return;
    if (diagram->IsTray())
        Display->AddTrayIcons(*diagram);
    else if (diagram->IsWindow() && !diagram->Window)
        Display->OpenWindow(*diagram);
}

// With `keepEnabledFlag` the diagram stops but still counts as enabled, so a restart can follow.
// Without it, a diagram that is not enabled is left alone and the host is not told twice.
void TDiagramList::DisableDiagram(TDiagram* diagram, bool keepEnabledFlag) {
    if (!Contains(diagram) || (!keepEnabledFlag && !diagram->Enabled))
        return;
    // What was counted since the last flush reaches the statistics before counting stops.
    if (diagram->Enabled && Host)
        Host->DiagramStopping(*diagram);
    // Cleared only after the check above, which needs the flag to know whether there is anything
    // left to write.
    if (!keepEnabledFlag)
        diagram->Enabled = false;
    if (Display && (diagram->IsTray() || (diagram->IsWindow() && diagram->Window)))
        Display->RemoveIcons(*diagram);
    if (Host)
        Host->DiagramStopped(*diagram);
}

void TDiagramList::DisableAll(bool closing) {
    for (auto& d : FItems)
        DisableDiagram(d.get(), false);
    // Disabling has cleared every Enabled flag, and a save now would store all diagrams as
    // switched off. Closing makes SaveDiagrams refuse, so the last save has to come before this
    // call.
    if (closing)
        Closing = true;
}

TDiagram* TDiagramList::FindByIconId(int32_t iconId) const {
    for (const auto& d : FItems)
        if (d->Enabled &&
            std::find(d->IconIds.begin(), d->IconIds.end(), iconId) != d->IconIds.end())
            return d.get();
    return nullptr;
}

// Example: "LAN:" becomes "LAN " and is trimmed to "LAN"; if other diagrams are called "lan" and
// "LAN 2", the result is "LAN 3".
void TDiagramList::MakeUniqueName(TDiagram& diagram) const {
    QString clean = diagram.Name;
    for (QChar& c : clean)
        if (c.unicode() < 32 || ForbiddenInName.contains(c))
            c = QLatin1Char(' ');
    // Trimming follows the replacement, so that blanks put in for forbidden characters at either
    // end go as well.
    qsizetype b = 0, e = clean.size();
    while (b < e && IsBlankOrControl(clean[b]))
        ++b;
    while (e > b && IsBlankOrControl(clean[e - 1]))
        --e;
    clean = clean.mid(b, e - b);

    // The diagram itself is passed over; otherwise one already in the list would clash with its
    // own name and gain a number.
    auto taken = [&](const QString& candidate) {
        for (const auto& d : FItems)
            if (d.get() != &diagram && d->Name.compare(candidate, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    QString candidate = clean;
    for (int n = 2; taken(candidate); ++n)
        candidate = clean + QLatin1Char(' ') + QString::number(n);
    diagram.Name = candidate;
}

void TDiagramList::ShowWindows(bool withoutActivating) {
    if (!Display)
        return;
    for (auto& d : FItems)
        if (d->Enabled && d->IsWindow() && d->Window)
            Display->ShowWindow(*d, withoutActivating);
}

void TDiagramList::ResetAllTotals() {
    for (auto& d : FItems)
        d->ResetTotals();
}

int32_t TDiagramList::NewId(const TDiagram* creating, const TFilterSettings* creatingFilter) const {
    auto inUse = [&](int32_t id) {
        for (const auto& d : FItems)
            if (d->ID == id || (d->FilterSettings && d->FilterSettings->UsesId(id)))
                return true;
        // A diagram under construction is not in FItems yet, so its own identifier and those of
        // its rules are compared separately.
        return (creating && creating->ID == id) || (creatingFilter && creatingFilter->UsesId(id));
    };
    for (;;) {
        // bounded gives 0 to 99,999,899, so the lowest result is 50 and the highest 99,999,949. A
        // number in use is simply drawn again.
        const int32_t id = 50 + static_cast<int32_t>(QRandomGenerator::global()->bounded(99999900));
        if (!inUse(id))
            return id;
    }
}

// The diagram must not be in FItems yet, or it would find its own identifiers there and lose them.
void TDiagramList::ClaimIds(TDiagram& diagram) const {
    auto usedBefore = [this](int32_t id) {
        for (const auto& d : FItems)
            if (d->ID == id || (d->FilterSettings && d->FilterSettings->UsesId(id)))
                return true;
        return false;
    };
    // Two owners of one identifier would share one statistics table: the first keeps it.
    if (diagram.ID > 0 && usedBefore(diagram.ID))
        diagram.ID = 0;
    if (TFilterSettings* filter = diagram.FilterSettings.get())
        for (int i = 0; i < filter->RuleCount(); ++i) {
            TUserFilter& rule = filter->Rules(i);
            // A rule must also differ from its own diagram, which usedBefore cannot see. Zero
            // marks an identifier as missing, for EnsureIds to fill below.
            if (rule.ID > 0 && (usedBefore(rule.ID) || rule.ID == diagram.ID))
                rule.ID = 0;
        }
    diagram.EnsureIds();
}

void TDiagramList::ReadFrom(TDiagramStream& stream) {
    while (!stream.AtEnd()) {
        std::unique_ptr<TClass> object;
        stream.ReadObject(object);
        // ReadObject leaves the object null for a type other than a diagram; the cast then gives
        // null too and the section is skipped.
        auto* diagram = dynamic_cast<TDiagram*>(object.get());
        if (!diagram)
            continue;
        // Ownership passes from the base-class pointer to a typed one; nothing between the two
        // lines can throw and leak the diagram.
        object.release();
        std::unique_ptr<TDiagram> owned(diagram);
        owned->Owner = this;
        // Colours and adapter can be resolved only now that the diagram has an owner.
        owned->SetColorScheme(owned->ColorScheme);
        owned->RefreshAdapter();
        ClaimIds(*owned);
        FItems.push_back(std::move(owned));
    }
}

void TDiagramList::WriteTo(TAnStream& stream) const {
    // The count is written as 0 whatever the list holds: ReadFrom goes by the end of the stream,
    // not by a number.
    stream.WriteCount(0);
    for (const auto& d : FItems)
        stream.WriteObject(*d);
}

fs::path TDiagramList::FindListFile(const fs::path& folder) {
    std::error_code ec;
    const fs::path exact = folder / ListName;
    // The link itself is examined, not its target, so even a dangling link is taken as the list
    // file.
    if (fs::exists(fs::symlink_status(exact, ec)))
        return exact;
    const QString wanted = QString::fromLatin1(ListName);
    // A folder that is missing or cannot be read sets ec, which ends the loop and gives an empty
    // path.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (PathText(it->path().filename()).compare(wanted, Qt::CaseInsensitive) == 0)
            return it->path();
    return {};
}

fs::path TDiagramList::DataDir() const {
    return Folder.empty() ? DataFolder() : Folder;
}

void TDiagramList::Migrate(const fs::path& programDir, const fs::path& dataDir) {
    // When both are the same folder, the removal below would delete the very list in use.
    if (programDir.empty() || SameFolder(programDir, dataDir))
        return;
    const fs::path old = FindListFile(programDir);
    if (old.empty())
        return;
    // A list already in the data folder wins over the old one. The copy's result is not needed
    // here, since the folder is searched again before the old file may go.
    if (FindListFile(dataDir).empty())
        CopyNoReplace(old, dataDir / ListName, dataDir / TempName);
    // A list the user kept there has moved; the program's own templates stay for other users
    // (and the folder may not be writable at all, which is no error).
    if (!FindListFile(dataDir).empty() && !IsTemplateList(old)) {
        std::error_code ec;
        fs::remove(old, ec);
    }
}

bool TDiagramList::LoadDiagrams() {
    FSetAside = false;
    const fs::path dataDir = DataDir();
    Migrate(ProgramDir.empty() ? ProgramFolder() : ProgramDir, dataDir);
    const fs::path file = FindListFile(dataDir);
    if (file.empty())
        return true;

    // One resolver serves the whole file, so all filters share one budget; otherwise each diagram
    // with a filter would make a resolver with a budget of its own.
    TBoundedResolver resolver(SystemResolver(), kResolveBudget, Clock());
    // Loading appends, so the list may already hold diagrams; only the difference shows whether
    // the file gave any.
    const int before = Count();
    try {
        TDiagramStream stream(PathText(file), false);
        if (stream.ReadFailed()) {
            FSetAside = true;
            return false;
        }
        stream.UseList(*this);
        stream.Resolver = &resolver;
        stream.WorkArea = WorkArea ? WorkArea() : PrimaryWorkArea();
        ReadFrom(stream);
        if (stream.LostLines())
            FSetAside = true;
    } catch (const std::exception&) {
        // Reading stops; what was read stays, and the file is kept before the next save.
        FSetAside = true;
    }
    if (!FSetAside && Count() == before) {
        // Nothing read from a file that does not even look like a list: keep it too.
        bool ok = false;
        const std::string text = ReadAll(file, ok);
        // An empty file holds nothing to keep, and one with just the header is a valid list
        // without diagrams; neither is set aside.
        if (!ok || (!text.empty() && !StartsWithHeader(text)))
            FSetAside = true;
    }
    return !FSetAside;
}

bool TDiagramList::SaveDiagrams() {
    if (Closing || SaveLocked)
        return false;
    const fs::path dataDir = DataDir();
    const fs::path temp = dataDir / TempName;
    // A file found under another letter case keeps its name, so the rename replaces it instead of
    // leaving two lists side by side.
    fs::path target = FindListFile(dataDir);
    if (target.empty())
        target = dataDir / ListName;
    {
        // The new file is written and closed in full before the old one is touched; a failure up
        // to here costs only the temporary file.
        TDiagramStream out(PathText(temp), true);
        WriteTo(out);
        if (!out.Close()) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    std::error_code ec;
    // The file may be gone although the flag is set: an earlier save moved it aside and then
    // failed at the last rename. There is nothing to move then.
    if (FSetAside && fs::exists(fs::symlink_status(target, ec))) {
        if (::rename(target.c_str(), FreeAsideName(target).c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    // Both names lie in one folder, so the rename swaps the file in a single step: a reader finds
    // the old list or the new one, never half of one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    FSetAside = false;
    SyncFolder(dataDir);
    return true;
}

} // namespace skv
