// A client of the installed busport: registers a callback and publishes to
// it, then makes one request that a responder answers. Exits non-zero, with
// a line on standard error, when any step goes wrong.
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/busport.h"

namespace {

const char kEventTopic[] = "consumer://events";
const char kServiceTopic[] = "consumer://service";

boost::shared_ptr<LocalMessage> makeMessage(const std::string& topic, const std::string& type,
                                            const std::string& replyTopic = std::string()) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    properties.replyTopic = replyTopic;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

// Answers every request on the service topic with a "Pong" on its reply topic,
// from inside the delivery.
class Responder : public IMessageSink {
public:
    Responder() { MessageDispatcher::getInstance()->subscribe(this, kServiceTopic); }
    ~Responder() override { endSubscriptions(); }

    void receiveMessage(boost::shared_ptr<LocalMessage> request) override {
        MessageDispatcher::getInstance()->publish(makeMessage(request->getReplyTopic(), "Pong"));
    }
};

int fail(const char* what) {
    std::fprintf(stderr, "busport consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    DispatcherBusport adapter;
    int deliveries = 0;
    adapter.registerCallback(
        [&deliveries](boost::shared_ptr<LocalMessage> message) {
            if (message && message->getMessageType() == "Ping") {
                ++deliveries;
            }
        },
        MessageAddress(kEventTopic, "Ping"));
    adapter.send(makeMessage(kEventTopic, "Ping"));
    if (deliveries != 1) {
        return fail("the registered callback did not run exactly once");
    }

    Responder responder;
    const boost::shared_ptr<LocalMessage> helperReply =
        DispatcherHelper::sendAndWait(kServiceTopic, "Ping", boost::shared_ptr<ISerializable>(), 5, UUId());
    if (!helperReply || helperReply->getMessageType() != "Pong") {
        return fail("DispatcherHelper::sendAndWait got no reply");
    }

    BusportStatus status = STATUS_FAILED;
    const boost::shared_ptr<LocalMessage> adapterReply = adapter.sendAndWait(
        makeMessage(kServiceTopic, "Ping", std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "consumer-reply"), 5,
        status);
    if (status != STATUS_OK || !adapterReply || adapterReply->getMessageType() != "Pong") {
        return fail("DispatcherBusport::sendAndWait got no reply");
    }

    std::printf("busport consumer: callback, helper request and adapter request all answered\n");
    return 0;
}
