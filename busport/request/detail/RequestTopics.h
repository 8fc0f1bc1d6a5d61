// The library's own short names for the texts requests rest on, which
// busport/request/RequestTopics.h defines: the request machinery makes and
// subscribes them, and the NATS dispatcher must recognise the same texts in
// other processes' messages, or requests fail across processes.
//
// Internal to the library: no public header includes it.
#ifndef BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H
#define BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H

#include "busport/request/RequestTopics.h"

namespace busport {
namespace detail {

inline constexpr const auto& kAgentEventTopic = RequestTopics::AGENT_EVENT_TOPIC;
inline constexpr const auto& kAgentStarted = RequestTopics::AGENT_STARTED;
inline constexpr const auto& kAgentShutdown = RequestTopics::AGENT_SHUTDOWN;
inline constexpr const auto& kReplyTopicPrefix = RequestTopics::REPLY_TOPIC_PREFIX;

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H
