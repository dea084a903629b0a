// What the diagram model asks of the engine that counts its diagrams. The count manager
// implements both faces; without a host (tools, some tests) a diagram finds no adapter, keeps
// its colour scheme's name and counts nothing.
#pragma once

#include <QString>
#include <cstdint>

namespace skv {

class TColorSchemes;
class TDiagram;
class TDiagramList;

// The adapters as a diagram names them: by their position (0-based) and name.
class TAdapterDirectory {
public:
    virtual ~TAdapterDirectory() = default;
    virtual int AdapterCount() const = 0;
    // The position of the adapter with this name, or -1.
    virtual int AdapterIndexOfName(const QString& name) const = 0;
    virtual bool AdapterIsWireless(int index) const = 0;
    bool AnyWireless() const {
        for (int i = 0; i < AdapterCount(); ++i)
            if (AdapterIsWireless(i))
                return true;
        return false;
    }
};

class TDiagramHost {
public:
    virtual ~TDiagramHost() = default;
    virtual const TAdapterDirectory* Adapters() const = 0;
    virtual TColorSchemes* Schemes() const = 0;
    // A block of `count` tray icon identifiers that no other diagram uses.
    virtual int32_t NextIconId(int32_t count) = 0;

    // A diagram begins counting anew (fresh readings, or its driver counters again), and its
    // first interval starts.
    virtual void StartCounting(TDiagram& diagram) = 0;
    virtual void UpdateDiagram(TDiagram& diagram) = 0;

    // Enabling made the diagram count: its statistics tables exist from here on.
    virtual void DiagramEnabled(TDiagram& /*diagram*/) {}
    // Before a diagram stops counting: what it counted since the last row is written.
    virtual void DiagramStopping(TDiagram& /*diagram*/) {}
    // It stopped counting: its driver counters go.
    virtual void DiagramStopped(TDiagram& /*diagram*/) {}
    // It leaves the list: nothing may refer to it any more.
    virtual void DiagramRemoving(TDiagram& /*diagram*/) {}
    // The user deleted it: its statistics tables (and those of its rules) go.
    virtual void DiagramDeleted(TDiagram& /*diagram*/) {}
};

// Set only while a host's diagram list loads, for diagrams read through a plain object stream.
TDiagramHost* LoaderHost();
TDiagramList* LoaderList();
void SetLoader(TDiagramHost* host, TDiagramList* list);

} // namespace skv
