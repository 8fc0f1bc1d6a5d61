// Which messages on the agent event topic travel between processes.
//
// Internal to busport::nats (header-only). A
// waiting request's handler takes any message on the agent event topic
// whose type is neither "AgentStarted" nor "AgentShutdown" as its response.
// Within one process that is the handler's own rule; over NATS the topic
// spans every process on the account, so one stray message published there
// anywhere would answer every waiting request everywhere. Only the agent's
// two announcements therefore travel on it: other types published on it stay
// in their own process, and arriving ones are dropped.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_AGENTTOPIC_H
#define BUSPORT_NATS_DETAIL_AGENTTOPIC_H

#include <string_view>

#include "busport/request/RequestTopics.h"

namespace busport {
namespace detail {

// False only for a message on the agent event topic of a type other than the
// agent's two announcements.
inline bool travelsBetweenProcesses(std::string_view topic, std::string_view type) {
    return topic != RequestTopics::AGENT_EVENT_TOPIC || type == RequestTopics::AGENT_STARTED ||
           type == RequestTopics::AGENT_SHUTDOWN;
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_AGENTTOPIC_H
