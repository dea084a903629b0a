// The notification event as it exists on Linux: one end of a local socket pair that the
// program passes over the control socket and waits on; setting the event sends it a byte.
#pragma once

#include "driver/ControlNotification.h"

#include <memory>

namespace skv::zetox {

// Takes ownership of fd. Answers nullptr (and closes fd) unless it is a connected local
// socket. An eventfd is refused: its flags are shared with the program, so no write to it
// can be made sure not to block.
std::unique_ptr<capture::ControlEvent> AdoptNotifySocket(int fd);

} // namespace skv::zetox
