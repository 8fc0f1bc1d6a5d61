#include "tools/tap/TrafficReader.h"

#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "tools/tap/OpaquePayload.h"

namespace busport_tap {

bool TrafficReader::read(std::string_view subject, const char* data, std::size_t size, SeenMessage& seen) {
    seen = SeenMessage();
    seen.time = std::chrono::system_clock::now();
    seen.subject = std::string(subject);
    seen.size = size;
    seen.isReply = busport::detail::isInboxSubject(subject);
    boost::shared_ptr<LocalMessage> message;
    std::string detail;
    const busport::detail::DecodeResult result =
        busport::detail::decodeMessage(data, size, codecs_, &OpaquePayload::decode, message, detail);
    if (result != busport::detail::DecodeResult::Decoded) {
        seen.malformed = std::string(busport::detail::decodeFailure(result)) + (detail.empty() ? "" : ": " + detail);
        return shown(seen);
    }
    const std::string& topic = message->getTargetTopic();
    const bool belongs =
        seen.isReply ? busport::detail::isReplyTopic(topic) : busport::detail::travelsOn(topic, subject);
    if (!belongs) {
        seen.malformed = "its topic does not belong to the subject";
        return shown(seen);
    }
    seen.message = message;
    if (seen.isReply) {
        const auto request = requestTopics_.find(topic);
        if (request != requestTopics_.end()) {
            seen.requestTopic = request->second;
        }
    }
    if (!shown(seen)) {
        return false;
    }
    if (!seen.isReply && busport::detail::isReplyTopic(message->getReplyTopic())) {
        rememberRequest(*message);
    }
    return true;
}

bool TrafficReader::shown(const SeenMessage& seen) const {
    if (seen.message) {
        return patterns_.matches(seen.message->getTargetTopic()) || !seen.requestTopic.empty();
    }
    // A malformed message has no topic of its own to match: it is shown
    // when its subject is the escaped subject of a matching topic, or when
    // everything is shown.
    std::string topic;
    return patterns_.matchesEverything() ||
           (busport::detail::topicForSubject(seen.subject, topic) && patterns_.matches(topic));
}

void TrafficReader::rememberRequest(const LocalMessage& request) {
    const auto inserted = requestTopics_.emplace(request.getReplyTopic(), request.getTargetTopic());
    if (!inserted.second) {
        inserted.first->second = request.getTargetTopic();
        return;
    }
    remembered_.push_back(request.getReplyTopic());
    if (remembered_.size() > kRememberedRequests) {
        requestTopics_.erase(remembered_.front());
        remembered_.pop_front();
    }
}

}  // namespace busport_tap
