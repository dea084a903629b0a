// What the count manager and the diagram list ask of the statistics store.
#pragma once

#include <cstdint>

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
    // A statistics table exists under the identifier (a diagram's or a rule's).
    virtual bool TableExists(int64_t /*id*/) const { return false; }
    // The user removed a filter rule: its table goes, and what it still owed with it.
    virtual void DeleteRuleTable(int64_t /*id*/) {}
};

} // namespace skv
