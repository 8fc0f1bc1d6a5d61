/*
 * Checks a map from topic to queue group while copying it, then answers which group a topic joins.
 * The constructor throws at the first bad entry in key order, so an object built from a map holds
 * checked entries only and lookups need no further validation.
 */
#include "busport/nats/detail/QueueGroups.h"

#include <stdexcept>

#include "busport/nats/detail/NatsSubjects.h"
#include "busport/request/RequestTopics.h"

namespace busport {
namespace detail {

namespace {

// Compares with ASCII ranges, so the locale has no say and bytes from 0x80 up are refused whether
// char is signed or not.
bool isNameByte(char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_';
}

std::string refusal(const std::string& topic, const std::string& why) {
    return "busport nats: queue group of topic \"" + printableText(topic) + "\": " + why;
}

}  // namespace

bool isQueueName(std::string_view name) {
    if (name.empty() || name.size() > kMaxQueueNameBytes) {
        return false;
    }
    // True while the current part has at least one byte: "a.b" passes, "a..b" fails at its second
    // dot, and "a." ends with it false.
    bool partStarted = false;
    for (const char byte : name) {
        if (byte == '.') {
            if (!partStarted) {
                return false;  // a leading dot, or two in a row
            }
            partStarted = false;
        } else if (isNameByte(byte)) {
            partStarted = true;
        } else {
            return false;
        }
    }
    return partStarted;  // no trailing dot
}

QueueGroups::QueueGroups(const std::map<std::string, std::string>& groups) {
    for (const auto& entry : groups) {
        const std::string& topic = entry.first;
        const std::string& group = entry.second;
        if (topic == RequestTopics::AGENT_EVENT_TOPIC) {
            throw std::invalid_argument(
                refusal(topic, "the agent event topic reaches every process and cannot be grouped"));
        }
        if (isReplyTopic(topic)) {
            throw std::invalid_argument(refusal(topic, "reply topics travel to one requester and cannot be grouped"));
        }
        if (!isQueueName(group)) {
            throw std::invalid_argument(
                refusal(topic, "\"" + printableText(group) +
                                   "\" is no queue name (1 to 255 letters, digits, '-' or '_', in parts joined by "
                                   "single dots)"));
        }
        groups_.emplace(topic, group);
    }
}

// The pointer leads into groups_, so it must not outlive this object or an assignment to it.
const std::string* QueueGroups::groupOf(const std::string& topic) const {
    if (groups_.empty()) {
        return nullptr;
    }
    const auto known = groups_.find(topic);
    return known != groups_.end() ? &known->second : nullptr;
}

}  // namespace detail
}  // namespace busport
