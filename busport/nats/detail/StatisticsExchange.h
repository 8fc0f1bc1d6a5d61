// StatisticsExchange: how a process asks every NatsDispatcher on the NATS
// account for its statistics, and the bytes of an answer.
//
// Internal to busport::nats (compiled into its tests and the tap). A
// request is an empty message on kStatisticsSubject with a reply subject;
// every dispatcher that answers statistics subscribes that subject (no
// queue group, so each one answers) and publishes encodeStatisticsAnswer to
// the reply subject. The subject lies outside the subjects that topics,
// hashed topics and reply inboxes travel on (NatsSubjects.h), so no topic
// can collide with it.
//
// An answer is one msgpack map keyed by the field names as strings:
//   { "name": str, "url": str, "uptime": milliseconds (uint),
//     "counters": { "published": uint, "publishRefused": uint, ... } }
// with every NatsStatistics field in "counters". A reader skips the keys it
// does not know, at either level, so a later writer may add some; a counter
// an older writer did not send reads as 0. "name", "url", "uptime" and
// "counters" must be there.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_STATISTICSEXCHANGE_H
#define BUSPORT_NATS_DETAIL_STATISTICSEXCHANGE_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "busport/nats/NatsStatistics.h"

namespace busport {
namespace detail {

extern const char* const kStatisticsSubject;

struct StatisticsAnswer {
    std::string name;  // NatsOptions::name
    std::string url;   // the server it is connected to, without credentials
    std::chrono::milliseconds uptime{0};
    NatsStatistics counters;
};

std::string encodeStatisticsAnswer(const StatisticsAnswer& answer);

// The answer in `size` bytes at `data`, or empty when they are not one:
// not msgpack, not a map, bytes after it, a known key with a value of
// another type (a negative or fractional number among them), a required
// key missing, or past the parser's limits. Never throws, never reads past
// `size`.
std::optional<StatisticsAnswer> decodeStatisticsAnswer(const char* data, std::size_t size);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_STATISTICSEXCHANGE_H
