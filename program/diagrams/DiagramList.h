// The ordered list of all diagrams, owned by the count manager; it owns its diagrams and keeps
// them in the list file "SKV.dat" of the data folder.
#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace skv {

class TAnStream;
class TDiagramHost;
class TDiagram;
class TDiagramStream;
class TFilterSettings;

// What enabling and disabling a diagram show on screen: the tray icons and the floating
// window. The shell installs the real one; without it only the counting side happens.
class TDiagramDisplay {
public:
    virtual ~TDiagramDisplay() = default;
    // A tray kind draws and adds its icons.
    virtual void AddTrayIcons(TDiagram& diagram) = 0;
    // A window kind without a window gets one, linked both ways, and shown.
    virtual void OpenWindow(TDiagram& diagram) = 0;
    // A tray kind's icons go; a window kind's window is closed as closed by the program and
    // `Window` cleared.
    virtual void RemoveIcons(TDiagram& diagram) = 0;
    // Shown without activation and raised; also made the foreground window unless asked not to.
    virtual void ShowWindow(TDiagram& diagram, bool withoutActivating) = 0;
    // The refresh after an interval, after enabling and after a change of the display
    // settings: `modify` changes tray icons that exist (otherwise adds them); `repaintLater`
    // only invalidates a floating window instead of repainting it at once.
    virtual void Refresh(TDiagram& /*diagram*/, bool /*modify*/, bool /*repaintLater*/) {}
};

class TDiagramList {
public:
    explicit TDiagramList(TDiagramHost* host = nullptr);
    ~TDiagramList();
    TDiagramList(const TDiagramList&) = delete;
    TDiagramList& operator=(const TDiagramList&) = delete;

    TDiagramHost* Host = nullptr;
    bool Closing = false;
    bool SaveLocked = false;
    TDiagramDisplay* Display = nullptr;
    // Where the list file lives (empty: the data folder) and where an older installation may
    // have left one (empty: the running binary's folder).
    std::filesystem::path Folder;
    std::filesystem::path ProgramDir;
    // Templates are placed in this area's bottom right corner (unset: the primary screen's).
    std::function<QRect()> WorkArea;

    int Count() const { return static_cast<int>(FItems.size()); }
    TDiagram& Items(int index) const { return *FItems.at(index); }
    int IndexOf(const TDiagram* diagram) const;
    bool Contains(const TDiagram* diagram) const { return IndexOf(diagram) >= 0; }
    TDiagram* FindById(int32_t id) const;

    // Takes the diagram, makes this list its owner and gives it an identifier when it has none.
    TDiagram& Add(std::unique_ptr<TDiagram> diagram);
    // Creates a diagram owned by this list and appends it.
    TDiagram& Add();
    // Removes and frees a diagram (its driver counters go first).
    bool Remove(TDiagram* diagram);
    // Swaps two diagrams' places (the main window's Up and Down); false for a bad index.
    bool Exchange(int a, int b);
    // The user deletes a diagram: it stops counting, its statistics tables (and those of its
    // filter rules) are deleted, and it is removed.
    bool DeleteDiagram(TDiagram* diagram);
    void Clear();

    bool AnyEnabled() const;
    bool AnyTrayEnabled() const;
    void EnableDiagram(TDiagram* diagram, bool restart);
    void DisableDiagram(TDiagram* diagram, bool keepEnabledFlag);
    // Disables every diagram; with `closing` the list is never saved again.
    void DisableAll(bool closing);
    // The first enabled diagram that owns the tray icon, or none.
    TDiagram* FindByIconId(int32_t iconId) const;
    // Cleans the name of characters a name cannot hold and makes it unique in the list
    // (without regard to case) by appending " 2", " 3", ...
    void MakeUniqueName(TDiagram& diagram) const;
    void ShowWindows(bool withoutActivating);
    void ResetAllTotals();
    // A random identifier from 50 to 99,999,949 that no diagram or filter rule uses, nor the
    // diagram and filter being created.
    int32_t NewId(const TDiagram* creating = nullptr,
                  const TFilterSettings* creatingFilter = nullptr) const;

    // Reads the list file, after taking over one an older installation left in the program
    // folder. True when the file was missing or read whole; false when some of it could not
    // be read, in which case the next save first keeps the file aside as "SKV.dat.bad".
    bool LoadDiagrams();
    // Writes "SKV.$$$" and renames it over "SKV.dat" once it is complete on disk; the old
    // file stays as it was when anything fails. Nothing happens while closing or locked.
    bool SaveDiagrams();

    // Appends every diagram of a stream, as loading does; errors of the stream propagate.
    void ReadFrom(TDiagramStream& stream);
    // The "Count" line and every diagram in list order.
    void WriteTo(TAnStream& stream) const;

    // The list file in a folder, its name matched without regard to case ("SKV.dat" itself
    // preferred); empty when there is none.
    static std::filesystem::path FindListFile(const std::filesystem::path& folder);

private:
    std::filesystem::path DataDir() const;
    void Migrate(const std::filesystem::path& programDir, const std::filesystem::path& dataDir);
    // Frees identifiers that earlier diagrams or rules already use, then hands out new ones.
    void ClaimIds(TDiagram& diagram) const;

    std::vector<std::unique_ptr<TDiagram>> FItems;
    // The file that was loaded held more than the list took in: keep it before replacing it.
    bool FSetAside = false;
};

} // namespace skv
