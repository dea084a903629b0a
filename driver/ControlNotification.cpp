#include "driver/ControlNotification.h"

namespace skv::capture {

void NotificationEvent::Hold(std::unique_ptr<ControlEvent> event) {
    std::lock_guard lock(mutex_);
    // The old event is destroyed here, under the lock, so no Signal can still be using it.
    event_ = std::move(event);
}

void NotificationEvent::Signal() {
    std::lock_guard lock(mutex_);
    if (event_)
        event_->Set();
}

bool NotificationEvent::Holding() const {
    std::lock_guard lock(mutex_);
    return event_ != nullptr;
}

} // namespace skv::capture
