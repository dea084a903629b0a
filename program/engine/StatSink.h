// What the count manager and the diagram list ask of the statistics store.
#pragma once

namespace skv {

class TDiagram;

class TStatSink {
public:
    virtual ~TStatSink() = default;
    // Called on every tick; true when a flush is due on this one.
    virtual bool Tick() = 0;
    virtual void FlushDiagram(TDiagram& diagram) = 0;
    virtual void FlushAll() = 0;
    // The tables of a diagram and of its filter rules exist (created when missing).
    virtual void EnsureDiagramTables(TDiagram& /*diagram*/) {}
    // The user deleted the diagram: its tables and those of its rules go.
    virtual void DeleteDiagramTables(TDiagram& /*diagram*/) {}
};

} // namespace skv
