// The usage example in the README, which shows this file after this comment.
// The build compiles it, and a test (busport_readme_usage) checks that the
// README's copy is this file, so that the README stays correct.
#include <iostream>

#include <boost/make_shared.hpp>

#include "busport/busport.h"

int main() {
    DispatcherBusport busport;

    // Run a callback for every "Greeting" published to "app://greeter".
    busport.registerCallback(
        [](boost::shared_ptr<LocalMessage> message) { std::cout << "got " << message->getMessageType() << '\n'; },
        MessageAddress("app://greeter", "Greeting"));

    // Publish one: the callback runs.
    CommonMessageProperties greeting;
    greeting.targetTopic = "app://greeter";
    greeting.messageType = "Greeting";
    busport.send(boost::make_shared<LocalMessage>(greeting));

    // Send a request and wait up to 1 second for one reply on its reply topic.
    CommonMessageProperties request;
    request.targetTopic = "app://clock";
    request.messageType = "WhatTimeIsIt";
    request.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    BusportStatus status = STATUS_FAILED;
    boost::shared_ptr<LocalMessage> reply = busport.sendAndWait(boost::make_shared<LocalMessage>(request), 1, status);
    if (status == STATUS_OK) {
        std::cout << "answered: " << reply->getMessageType() << '\n';
    } else {
        std::cout << "no answer: nobody serves app://clock\n";  // reply is empty
    }
    return 0;
}
