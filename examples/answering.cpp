// The README's example of answering requests: a component that serves
// "app://clock", and a caller that asks it through DispatcherHelper, which
// makes the request's private reply topic itself. The build compiles it.

#include <ctime>
#include <iostream>

#include <boost/make_shared.hpp>

#include "busport/busport.h"

int main() {
    DispatcherBusport clock;

    // The responder: every "WhatTimeIsIt" on "app://clock" is answered with
    // a "TimeIs" on the request's reply topic, which only its sender waits on.
    clock.registerCallback(
        [&clock](boost::shared_ptr<LocalMessage> request) {
            CommonMessageProperties answer;
            answer.targetTopic = request->getReplyTopic();
            answer.messageType = "TimeIs";
            const boost::shared_ptr<LocalMessage> reply = boost::make_shared<LocalMessage>(answer);
            reply->setPayload(boost::make_shared<StatusReportPayload>(0, std::to_string(std::time(nullptr))));
            clock.send(reply);
        },
        MessageAddress("app://clock", "WhatTimeIsIt"));

    // The caller: topic, type, payload (none), timeout in seconds, and the
    // request's identifier. The reply topic is "target://" and a fresh UUId.
    boost::shared_ptr<LocalMessage> reply =
        DispatcherHelper::sendAndWait("app://clock", "WhatTimeIsIt", nullptr, 1, UUId());
    if (reply) {
        auto time = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
        std::cout << reply->getMessageType() << ' ' << (time ? time->getMessage() : "?") << '\n';
    } else {
        std::cout << "no answer within a second\n";
    }
    return 0;
}
