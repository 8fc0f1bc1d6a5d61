// The queue of threads waiting in MessageHandler::waitForResponse.
//
// Internal to the library: the handler's source and the tests' read access
// (MessageHandlerAccess.h) use it; the public header only names the node.
// Every member is read and written under the handler's mutex, except
// `released`, which a spinning waiter also reads without it.
#ifndef BUSPORT_REQUEST_DETAIL_RESPONSEWAITER_H
#define BUSPORT_REQUEST_DETAIL_RESPONSEWAITER_H

#include <atomic>

namespace busport {
namespace detail {

// A thread in waitForResponse, until a delivery releases it. The node lives
// on the waiting thread's stack. `released` is set under the handler's mutex;
// `blocked` tells the deliverer whether the thread sleeps on the condition
// variable and must be woken.
struct ResponseWaiter {
    std::atomic<bool> released{false};
    bool blocked = false;
    ResponseWaiter* next = nullptr;
};

// The handler's waiters that no delivery has released yet, longest waiting
// first: a view of the two ends of the list that the handler keeps.
struct ResponseWaiterQueue {
    ResponseWaiter*& first;
    ResponseWaiter*& last;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_RESPONSEWAITER_H
