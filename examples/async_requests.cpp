#include <chrono>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "busport/busport.h"
#include "busport/request/AsyncRequest.h"

int main() {
    DispatcherBusport clock;
    clock.registerCallback(
        [&clock](boost::shared_ptr<LocalMessage> request) {
            CommonMessageProperties answer;
            answer.targetTopic = request->getReplyTopic();
            answer.messageType = "TimeIs";
            clock.send(boost::make_shared<LocalMessage>(answer));
        },
        MessageAddress("app://clock", "WhatTimeIsIt"));

    // One thread, many requests: each is sent at once, and its handler runs
    // later, from run(), with the reply or STATUS_FAILED.
    boost::asio::io_context io;
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        asyncSendAndWait(io.get_executor(), "app://clock", "WhatTimeIsIt", nullptr, std::chrono::milliseconds(500),
                         UUId(), [&answered](BusportStatus status, boost::shared_ptr<LocalMessage> reply) {
                             if (status == STATUS_OK && reply->getMessageType() == "TimeIs") {
                                 ++answered;
                             }
                         });
    }
    io.run();  // returns once every request is done
    std::cout << answered << " of 1000 answered\n";
    return answered == 1000 ? 0 : 1;
}
