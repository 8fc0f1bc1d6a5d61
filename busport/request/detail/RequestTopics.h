// The topics that requests rest on, written once: the request machinery
// makes and subscribes them, and the NATS dispatcher must recognise the same
// texts in other processes' messages, or requests fail across processes.
//
// Internal to the library: no public header includes it.
#ifndef BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H
#define BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H

namespace busport {
namespace detail {

// Where the agent announces "AgentStarted" and "AgentShutdown"; every
// request's handler subscribes to it.
constexpr char kAgentEventTopic[] = "event://Client/Service/Agent";
// The agent's two announcements on it.
constexpr char kAgentStarted[] = "AgentStarted";
constexpr char kAgentShutdown[] = "AgentShutdown";

// The start of every reply topic that a request builds, followed by a fresh
// identifier.
constexpr char kReplyTopicPrefix[] = "target://";

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_REQUESTTOPICS_H
