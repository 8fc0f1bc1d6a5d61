// SeamHub: a MessageDispatcher whose hub is compiled into the test binary
// (the hub's static library), so that the hub's test seam
// (platform/dispatcher/HubTestHooks.h, and HubPause over it) reaches the
// hub's work. The shared library exports only MessageDispatcher: its own
// hubs, the process-wide one included, keep their seam to themselves. A test
// that holds the threads of the process-wide hub installs a SeamHub in its
// place (ScopedDispatcher).
//
// Thread safety: as MessageDispatcher's.
#ifndef BUSPORT_TESTS_SUPPORT_SEAMHUB_H
#define BUSPORT_TESTS_SUPPORT_SEAMHUB_H

#include <memory>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/MessageDispatcher.h"
#include "platform/dispatcher/detail/Hub.h"

namespace busport_test {

class SeamHub : public MessageDispatcher {
public:
    int publish(boost::shared_ptr<LocalMessage> message) override { return hub_->publish(std::move(message)); }
    int subscribe(IMessageSink* sink, const std::string& topic) override { return hub_->subscribe(sink, topic); }
    int unsubscribe(IMessageSink* sink, const std::string& topic) override { return hub_->unsubscribe(sink, topic); }

private:
    const std::unique_ptr<busport::detail::Hub> hub_ = std::make_unique<busport::detail::Hub>();
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_SEAMHUB_H
