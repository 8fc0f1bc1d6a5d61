// SilentSink: a sink that only holds a place on its topics.
//
// It ignores every message, and its destructor does not unsubscribe: the
// test or benchmark that subscribed it ends its subscriptions itself (or
// lets its own hub go). Deliveries may come from any thread.
#ifndef BUSPORT_TESTS_SUPPORT_SILENTSINK_H
#define BUSPORT_TESTS_SUPPORT_SILENTSINK_H

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/IMessageSink.h"

class LocalMessage;

namespace busport_test {

class SilentSink : public IMessageSink {
public:
    SilentSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override {}
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_SILENTSINK_H
