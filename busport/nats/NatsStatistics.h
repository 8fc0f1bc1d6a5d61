// NatsStatistics: what a NatsDispatcher has done so far and holds now, in
// one snapshot (NatsDispatcher::statistics()).
//
// A plain record. The counters count from the dispatcher's construction and
// only grow; the gauges say what is there at the moment of the snapshot. The
// fields are read one after the other while other threads go on, so a
// snapshot taken during traffic is not one instant: two counters read
// together may be a message apart. toPrometheusText writes the record in
// the Prometheus text format, for a host that serves its own metrics
// endpoint.
//
// Thread safety: none of its own, like any record.
#ifndef BUSPORT_NATS_NATSSTATISTICS_H
#define BUSPORT_NATS_NATSSTATISTICS_H

#include <cstdint>
#include <string>

#include "busport/Export.h"

// Only toPrometheusText is exported: the record's implicit members stay
// inline in its users, so that no DLL exports them.
struct NatsStatistics {
    // Counters.
    //
    // Messages sent to NATS (replies included; not those that stay in this
    // process because their payload type has no codec).
    std::uint64_t published = 0;
    // Publishes refused: no codec would encode the payload, too large, or
    // refused by the connection.
    std::uint64_t publishRefused = 0;
    // Messages from other processes handed to this process's sinks.
    std::uint64_t received = 0;
    // Messages from other processes dropped as bad input
    // (NatsDispatcher::droppedMessages).
    std::uint64_t dropped = 0;
    // Reconnects of the dispatcher's connections, its reply connection's
    // included.
    std::uint64_t reconnects = 0;
    // The bytes of the messages published and received (NATS message
    // bodies: no subjects, no protocol).
    std::uint64_t bytesOut = 0;
    std::uint64_t bytesIn = 0;

    // Gauges.
    //
    // NATS subscriptions the dispatcher holds (its reply inbox and the
    // topics subscribed or kept).
    std::uint64_t subscriptions = 0;
    // Reply topics of other processes' requests that it remembers.
    std::uint64_t replyRoutes = 0;
    // This process's requests waiting for their reply.
    std::uint64_t requestsWaiting = 0;

    // The record in the Prometheus text exposition format: for each field a
    // "# HELP" and a "# TYPE" line and one sample labelled
    // process="<process>" (the label value escaped as the format says).
    // Counters are named busport_nats_<name>_total, gauges
    // busport_nats_<name>, the name in snake case (bytes_out_total,
    // requests_waiting). Every line ends in '\n'.
    BUSPORT_NATS_EXPORT std::string toPrometheusText(const std::string& process) const;
};

#endif  // BUSPORT_NATS_NATSSTATISTICS_H
