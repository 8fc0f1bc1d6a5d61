// makeMessage: a LocalMessage for tests, built from the three texts that
// routing looks at.
#ifndef BUSPORT_TESTS_SUPPORT_MAKEMESSAGE_H
#define BUSPORT_TESTS_SUPPORT_MAKEMESSAGE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/LocalMessage.h"

namespace busport_test {

// A message for `targetTopic` of `messageType`, with `replyTopic` set.
inline boost::shared_ptr<LocalMessage> makeMessage(const std::string& targetTopic, const std::string& messageType,
                                                   const std::string& replyTopic = std::string()) {
    CommonMessageProperties properties;
    properties.targetTopic = targetTopic;
    properties.messageType = messageType;
    properties.replyTopic = replyTopic;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_MAKEMESSAGE_H
