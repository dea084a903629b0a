/*
 * Wraps a message number and its values in an event and queues it or delivers it at once.
 */
#include "program/platform/PostedEvents.h"

namespace skv {

bool PostMessage(QObject* receiver, int message, int64_t wParam, int64_t lParam, QString text) {
    if (!receiver)
        return false;
    // The event queue takes ownership and deletes the event, so it must be on the heap.
    QCoreApplication::postEvent(receiver,
                                new TPostedEvent(message, wParam, lParam, std::move(text)));
    return true;
}

bool SendMessage(QObject* receiver, int message, int64_t wParam, int64_t lParam, QString text) {
    if (!receiver)
        return false;
    TPostedEvent ev(message, wParam, lParam, std::move(text));
    return QCoreApplication::sendEvent(receiver, &ev);
}

} // namespace skv
