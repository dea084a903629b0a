// The notification event as it exists on Linux: an eventfd passed over the control socket.
#pragma once

#include "driver/ControlNotification.h"

#include <memory>

namespace skv::zetox {

// Takes ownership of fd. Answers nullptr (and closes fd) unless it is an eventfd.
std::unique_ptr<capture::ControlEvent> AdoptEventFd(int fd);

} // namespace skv::zetox
