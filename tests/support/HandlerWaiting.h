// Waiting, in tests, until threads block in MessageHandler::waitForResponse.
//
// An "AgentShutdown" releases only a thread that already waits, and a test
// that hands a reply to a waiting thread means it to be waiting. These
// helpers wait for that condition itself: they read the handler's own count
// of waiting threads (MessageHandlerAccess) until it is reached or `limit`
// has passed (BecomesTrue.h). Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_HANDLERWAITING_H
#define BUSPORT_TESTS_SUPPORT_HANDLERWAITING_H

#include <chrono>
#include <cstddef>
#include <string>

#include "busport/request/MessageHandler.h"
#include "busport/request/detail/MessageHandlerAccess.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/RecordingDispatcher.h"

namespace busport_test {

// Long enough for a thread that is about to wait to get there on a loaded
// machine under valgrind; only a failing test waits this long.
constexpr std::chrono::seconds kTimeToReachTheWait(30);

// Whether `threads` threads wait in `handler` within `limit`. The handler
// must stay alive meanwhile.
inline bool threadsWaitWithin(MessageHandler& handler, std::size_t threads,
                              std::chrono::milliseconds limit = kTimeToReachTheWait) {
    return becomesTrueWithin(limit,
                             [&] { return busport::detail::MessageHandlerAccess::waitingThreads(handler) >= threads; });
}

// Whether a thread waits, within `limit`, in the MessageHandler that
// subscribed through `dispatcher` to `replyTopic`, a handler the test knows
// only by that subscription and which its request may destroy at any time:
// it is looked at only while the dispatcher vouches that it is alive.
inline bool requestWaitsWithin(const RecordingDispatcher& dispatcher, const std::string& replyTopic,
                               std::chrono::milliseconds limit = kTimeToReachTheWait) {
    return becomesTrueWithin(limit, [&] {
        return dispatcher.lookAtSubscriber(replyTopic, [](IMessageSink* sink) {
            return busport::detail::MessageHandlerAccess::waitingThreads(*static_cast<MessageHandler*>(sink)) >= 1;
        });
    });
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_HANDLERWAITING_H
