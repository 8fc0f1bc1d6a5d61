// Checks of the NATS dispatcher's output that do not trust its own code,
// shared by the tests and the fuzz target (so no test framework here).
#ifndef BUSPORT_TESTS_NATS_NATSORACLE_H
#define BUSPORT_TESTS_NATS_NATSORACLE_H

#include <string>

#include "busport/interfaces/CommonMessageProperties.h"

namespace busport_test {

// What NATS accepts as a literal subject: dot-separated non-empty tokens of
// printable ASCII without spaces or wildcards.
inline bool isValidLiteralSubject(const std::string& subject) {
    if (subject.empty() || subject.front() == '.' || subject.back() == '.') {
        return false;
    }
    char previous = '\0';
    for (const char c : subject) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '*' || c == '>' || (c == '.' && previous == '.')) {
            return false;
        }
        previous = c;
    }
    return true;
}

// The first property that travels and differs between `got` and `sent`
// ("" when none does): every one but the attachment.
inline std::string travellingDifference(const CommonMessageProperties& got, const CommonMessageProperties& sent) {
    if (got.messageId.getValue() != sent.messageId.getValue()) {
        return "messageId";
    }
    if (got.messageType != sent.messageType) {
        return "messageType";
    }
    if (got.intProperty != sent.intProperty) {
        return "intProperty";
    }
    if (got.replyTopic != sent.replyTopic) {
        return "replyTopic";
    }
    if (got.targetTopic != sent.targetTopic) {
        return "targetTopic";
    }
    if (got.suppliedId.getValue() != sent.suppliedId.getValue()) {
        return "suppliedId";
    }
    if (got.senderName != sent.senderName) {
        return "senderName";
    }
    if (got.priority != sent.priority) {
        return "priority";
    }
    return std::string();
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_NATS_NATSORACLE_H
