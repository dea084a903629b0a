// The one notification event the program hands over, set when adapters come or go. Holding,
// replacing, releasing and setting it are serialised, so an event that has been released is
// never set afterwards.
#pragma once

#include <memory>
#include <mutex>

namespace skv::capture {

// An event object received from a caller; releasing it is destroying it.
class ControlEvent {
public:
    virtual ~ControlEvent() = default;
    // Sets the event without waiting.
    virtual void Set() = 0;
};

class NotificationEvent {
public:
    // Releases the event held so far and holds this one (none for nullptr).
    void Hold(std::unique_ptr<ControlEvent> event);
    void Release() { Hold(nullptr); }
    // Sets the held event, if any.
    void Signal();
    bool Holding() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<ControlEvent> event_;
};

} // namespace skv::capture
