// ScopedDispatcher: installs a dispatcher as the process-wide instance for
// its lifetime and puts the previous one back at its end. The dispatcher
// must outlive it; one thread makes and ends it.
#ifndef BUSPORT_TESTS_SUPPORT_SCOPEDDISPATCHER_H
#define BUSPORT_TESTS_SUPPORT_SCOPEDDISPATCHER_H

#include "busport/interfaces/MessageDispatcher.h"

namespace busport_test {

class ScopedDispatcher {
public:
    explicit ScopedDispatcher(MessageDispatcher* dispatcher) : previous_(MessageDispatcher::setInstance(dispatcher)) {}
    ~ScopedDispatcher() { MessageDispatcher::setInstance(previous_); }
    ScopedDispatcher(const ScopedDispatcher&) = delete;
    ScopedDispatcher& operator=(const ScopedDispatcher&) = delete;

private:
    MessageDispatcher* previous_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_SCOPEDDISPATCHER_H
