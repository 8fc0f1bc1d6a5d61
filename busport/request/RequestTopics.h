// RequestTopics: the fixed texts that requests rest on, as named constants.
//
// The agent announces "AgentStarted" and "AgentShutdown" on the agent event
// topic, and every waiting request listens there: an "AgentShutdown" ends
// every wait. A request's reply topic is REPLY_TOPIC_PREFIX followed by a
// fresh identifier (DispatcherHelper builds it so); the NATS dispatcher
// routes such topics straight to the requester's process without a
// subscription, so a reply topic of any other form works but takes the slow
// path. These texts are the system's own, shared by every process and every
// version that talks to it: they never change.
//
// Thread safety: constants, readable from any thread at any time (also while
// the program starts and ends: they need no construction).
#ifndef BUSPORT_REQUEST_REQUESTTOPICS_H
#define BUSPORT_REQUEST_REQUESTTOPICS_H

struct RequestTopics {
    // Where the agent announces its start and its shutdown.
    static constexpr char AGENT_EVENT_TOPIC[] = "event://Client/Service/Agent";
    // The agent's two announcements on it. A waiting request ignores the
    // first and ends, without a reply, on the second.
    static constexpr char AGENT_STARTED[] = "AgentStarted";
    static constexpr char AGENT_SHUTDOWN[] = "AgentShutdown";
    // The start of every reply topic that a request builds.
    static constexpr char REPLY_TOPIC_PREFIX[] = "target://";
};

#endif  // BUSPORT_REQUEST_REQUESTTOPICS_H
