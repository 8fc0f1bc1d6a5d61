// TrafficReader: turns the NATS messages that `busport-tap sub` receives
// into the busport messages they carry, ready to print.
//
// Messages are decoded by the library's own wire format, with the payload
// codecs a dispatcher starts with ("StatusReport"); a payload of any other
// type is kept as an OpaquePayload. A message that the format refuses, or
// whose topic does not travel on the subject it came on, is malformed: the
// dispatchers drop such messages, and the tap shows them as one line.
//
// Replies travel on the requesters' inboxes ("busport.r."), to the reply
// topic of the request they answer. The reader remembers the reply topics
// of the last requests it showed (kRememberedRequests of them), so that a
// reply can be shown with the topic its request went to, and is shown even
// when its own reply topic matches no pattern.
//
// Thread safety: none of its own; `busport-tap sub` uses it on its main
// thread.
#ifndef BUSPORT_TOOLS_TAP_TRAFFICREADER_H
#define BUSPORT_TOOLS_TAP_TRAFFICREADER_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "tools/tap/TopicPatterns.h"

namespace busport_tap {

// One message as the tap shows it.
struct SeenMessage {
    std::chrono::system_clock::time_point time;
    std::string subject;   // the NATS subject it came on
    std::size_t size = 0;  // its bytes on the wire
    // Null when malformed; `malformed` then says why, in a few words.
    boost::shared_ptr<LocalMessage> message;
    std::string malformed;
    // A reply: it came on a requester's inbox. `requestTopic` is the topic
    // of the request it answers, when the tap saw that request.
    bool isReply = false;
    std::string requestTopic;
};

class TrafficReader {
public:
    static constexpr std::size_t kRememberedRequests = 4096;

    explicit TrafficReader(TopicPatterns patterns) : patterns_(std::move(patterns)) {}

    // Decodes `size` bytes that came on `subject` into `seen`; false when
    // the message is not to be shown (its topic matches no pattern).
    bool read(std::string_view subject, const char* data, std::size_t size, SeenMessage& seen);

private:
    bool shown(const SeenMessage& seen) const;
    void rememberRequest(const LocalMessage& request);

    TopicPatterns patterns_;
    PayloadCodecRegistry codecs_;
    std::unordered_map<std::string, std::string> requestTopics_;  // reply topic -> request's topic
    std::deque<std::string> remembered_;                          // reply topics, oldest first
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_TRAFFICREADER_H
