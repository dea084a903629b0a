// What the count manager asks of the statistics store on each tick.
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
};

} // namespace skv
