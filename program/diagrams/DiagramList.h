// The ordered list of all diagrams, owned by the count manager; it owns its diagrams.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace skv {

class TCountManager;
class TDiagram;
class TFilterSettings;

class TDiagramList {
public:
    explicit TDiagramList(TCountManager* manager = nullptr);
    ~TDiagramList();
    TDiagramList(const TDiagramList&) = delete;
    TDiagramList& operator=(const TDiagramList&) = delete;

    TCountManager* Manager = nullptr;
    bool Closing = false;
    bool SaveLocked = false;

    int Count() const { return static_cast<int>(FItems.size()); }
    TDiagram& Items(int index) const { return *FItems.at(index); }
    int IndexOf(const TDiagram* diagram) const;
    bool Contains(const TDiagram* diagram) const { return IndexOf(diagram) >= 0; }
    TDiagram* FindById(int32_t id) const;

    // Takes the diagram, makes this list its owner and gives it an identifier when it has none.
    TDiagram& Add(std::unique_ptr<TDiagram> diagram);
    // Creates a diagram owned by this list and appends it.
    TDiagram& Add();
    // Removes and frees a diagram.
    bool Remove(TDiagram* diagram);
    void Clear();

    bool AnyEnabled() const;
    void ResetAllTotals();
    // A random identifier from 50 to 99,999,949 that no diagram or filter rule uses, nor the
    // diagram and filter being created.
    int32_t NewId(const TDiagram* creating = nullptr,
                  const TFilterSettings* creatingFilter = nullptr) const;

    // The list file: reading and writing come with the object stream.
    bool LoadDiagrams();
    bool SaveDiagrams();

private:
    std::vector<std::unique_ptr<TDiagram>> FItems;
};

} // namespace skv
