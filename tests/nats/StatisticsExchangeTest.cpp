// The statistics answer's bytes: every field survives the round trip, a
// reader skips what a later writer adds, and bytes that are not an answer
// decode to nothing, whatever they claim.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "busport/nats/detail/StatisticsExchange.h"

namespace {

using busport::detail::decodeStatisticsAnswer;
using busport::detail::encodeStatisticsAnswer;
using busport::detail::StatisticsAnswer;

using Packer = msgpack::packer<msgpack::sbuffer>;
using Value = std::function<void(Packer&)>;

// Passes the length along with the pointer, so zero bytes inside the answer count as data and do
// not end it.
std::optional<StatisticsAnswer> decode(const std::string& bytes) {
    return decodeStatisticsAnswer(bytes.data(), bytes.size());
}

// The base for the round trip, the cuts and the trailing-byte case. A field added to the answer
// needs a value of its own here and a line in expectSameAnswer, or the round trip does not check
// it. The quotes and newline in the name must come back unchanged.
StatisticsAnswer sampleAnswer() {
    StatisticsAnswer answer;
    answer.name = "clock \"main\"\n";
    answer.url = "nats://127.0.0.1:4222";
    answer.uptime = std::chrono::milliseconds(123456);
    // Each field its own value, so that two swapped fields show.
    NatsStatistics& c = answer.counters;
    c.published = 1;
    c.publishRefused = 2;
    c.received = 3;
    c.dropped = 4;
    c.reconnects = 5;
    // 2^64-1 does not fit a signed 64-bit integer and a double cannot hold it exactly, so a
    // counter that passed through either would come back different.
    c.bytesOut = std::numeric_limits<std::uint64_t>::max();
    c.bytesIn = 7;
    c.subscriptions = 8;
    c.replyRoutes = 9;
    c.requestsWaiting = 10;
    return answer;
}

// EXPECT rather than ASSERT, so one run reports each field that differs.
void expectSameAnswer(const StatisticsAnswer& actual, const StatisticsAnswer& expected) {
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.url, expected.url);
    EXPECT_EQ(actual.uptime.count(), expected.uptime.count());
    const NatsStatistics& a = actual.counters;
    const NatsStatistics& e = expected.counters;
    EXPECT_EQ(a.published, e.published);
    EXPECT_EQ(a.publishRefused, e.publishRefused);
    EXPECT_EQ(a.received, e.received);
    EXPECT_EQ(a.dropped, e.dropped);
    EXPECT_EQ(a.reconnects, e.reconnects);
    EXPECT_EQ(a.bytesOut, e.bytesOut);
    EXPECT_EQ(a.bytesIn, e.bytesIn);
    EXPECT_EQ(a.subscriptions, e.subscriptions);
    EXPECT_EQ(a.replyRoutes, e.replyRoutes);
    EXPECT_EQ(a.requestsWaiting, e.requestsWaiting);
}

// A std::string is packed as msgpack's str type, not bin; the malformed case that packs the name
// as bin relies on the two being distinct.
void packText(Packer& packer, const std::string& text) { packer.pack(text); }

using Entries = std::vector<std::pair<std::string, Value>>;

// A map of entries written in order, for answers as another writer could
// make them.
void packEntries(Packer& packer, const Entries& entries) {
    // The header promises this many key and value pairs, so each Value must write exactly one
    // complete object. One more or one fewer, and a reader would take values for keys from there
    // on.
    packer.pack_map(static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        packText(packer, entry.first);
        entry.second(packer);
    }
}

// The buffer is copied out by its size, as packed bytes are not zero-terminated and may contain
// zeros.
std::string packMap(const Entries& entries) {
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    packEntries(packer, entries);
    return std::string(buffer.data(), buffer.size());
}

// The closure runs later, when packMap writes the entries, so it holds its own copy of the text.
Value text(std::string value) {
    return [value](Packer& packer) { packText(packer, value); };
}
// pack_int64 writes the shortest form that fits: 5 takes one byte, and a negative value keeps its
// sign for the decoder to refuse.
Value number(std::int64_t value) {
    return [value](Packer& packer) { packer.pack_int64(value); };
}
Value counters(Entries entries) {
    return [entries](Packer& packer) { packEntries(packer, entries); };
}

// The four required keys, with `key` given `value` instead (or left out
// when `value` is empty), and `extra` entries after them.
std::string answerWith(const std::string& key, const Value& value, Entries extra = {}) {
    // The defaults form a valid answer, so a test that changes one key knows what caused the
    // result. A `key` that is none of the four leaves them all in place.
    Entries entries = {
        {"name", text("peer")},
        {"url", text("nats://127.0.0.1:4222")},
        {"uptime", number(5)},
        {"counters", counters({{"published", number(1)}})},
    };
    Entries chosen;
    for (auto& entry : entries) {
        if (entry.first != key) {
            chosen.push_back(std::move(entry));
        } else if (value) {
            // The replacement takes the old entry's position. An empty Value never gets this far:
            // leaving out "uptime" gives a map of three entries, name, url and counters.
            chosen.emplace_back(key, value);
        }
    }
    for (auto& entry : extra) {
        chosen.push_back(std::move(entry));
    }
    // The map's count is taken from `chosen` here, after removals and extras, so the header
    // matches what follows.
    return packMap(chosen);
}

TEST(StatisticsExchangeTest, EveryFieldSurvivesTheRoundTrip) {
    const StatisticsAnswer answer = sampleAnswer();
    const std::optional<StatisticsAnswer> decoded = decode(encodeStatisticsAnswer(answer));
    // ASSERT, since reading an empty optional on the next line would be undefined.
    ASSERT_TRUE(decoded);
    expectSameAnswer(*decoded, answer);
}

TEST(StatisticsExchangeTest, TheSubjectIsOutsideTheSubjectsTopicsTravelOn) {
    const std::string subject = busport::detail::kStatisticsSubject;
    EXPECT_EQ(subject, "busport.stats");
    for (const char* prefix : {"busport.t.", "busport.h.", "busport.r."}) {
        // rfind with position 0 can match only at the start, so it returns 0 exactly when the
        // subject begins with the prefix.
        EXPECT_NE(subject.rfind(prefix, 0), 0U) << prefix;
    }
}

TEST(StatisticsExchangeTest, WhatALaterWriterAddsIsSkippedAndWhatAnOlderOneLacksReadsAsZero) {
    const std::string bytes = answerWith(
        "counters",
        counters({{"received", number(12)},
                  {"futureCounter", number(99)},
                  {"futureGauges",
                   [](Packer& p) {
                       // Two elements follow: a map of one pair, "x" to nil, and the number 1.5. A
                       // reader has to step over the whole nest to find the next key of the outer
                       // map.
                       p.pack_array(2);
                       p.pack_map(1);
                       packText(p, "x");
                       p.pack_nil();
                       p.pack_double(1.5);
                   }}}),
        {{"futureField", text("anything")},
         {"futureNumbers", [](Packer& p) { p.pack_array(3), p.pack_int8(-1), p.pack_true(), p.pack_nil(); }}});
    const std::optional<StatisticsAnswer> decoded = decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, "peer");
    EXPECT_EQ(decoded->uptime.count(), 5);
    EXPECT_EQ(decoded->counters.received, 12U);
    // Zero, although answerWith's default has published at 1: the replacement swaps the whole
    // counters map, and this one has no such key.
    EXPECT_EQ(decoded->counters.published, 0U);
    EXPECT_EQ(decoded->counters.requestsWaiting, 0U);
}

TEST(StatisticsExchangeTest, EveryCutOfAnAnswerDecodesToNothing) {
    const std::string bytes = encodeStatisticsAnswer(sampleAnswer());
    // Runs from no bytes, where the vector's data() may be null, to one byte short of the whole
    // answer.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        // A copy of exactly `size` bytes, so that a read past them is seen
        // by the sanitizers.
        const std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(decodeStatisticsAnswer(cut.data(), cut.size())) << "cut at " << size;
    }
}

struct MalformedCase {
    const char* what;   // why these bytes are not an answer
    std::string bytes;  // the bytes
};

// googletest prints a failing case's parameter through this operator, giving the reason instead of
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const MalformedCase& testCase) { return out << testCase.what; }

class MalformedAnswerTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedAnswerTest, DecodesToNothing) { EXPECT_FALSE(decode(GetParam().bytes)); }

std::vector<MalformedCase> malformedCases() {
    const std::string valid = encodeStatisticsAnswer(sampleAnswer());
    // The cases made with answerWith keep the other required keys valid, so the refusal comes from
    // the one thing each case names.
    return {
        {"a byte msgpack never uses", std::string("\xc1", 1)},
        {"an array", std::string("\x90", 1)},
        {"a string", std::string("\xa3"
                                 "abc")},
        {"bytes after the map", valid + std::string(1, '\0')},
        {"the name as bin", answerWith("name", [](Packer& p) { p.pack_bin(1), p.pack_bin_body("x", 1); })},
        {"the url as a number", answerWith("url", number(1))},
        {"a negative uptime", answerWith("uptime", number(-1))},
        {"a fractional uptime", answerWith("uptime", [](Packer& p) { p.pack_double(1.5); })},
        {"the counters as an array", answerWith("counters", [](Packer& p) { p.pack_array(0); })},
        {"a negative counter", answerWith("counters", counters({{"dropped", number(-3)}}))},
        {"a counter as a string", answerWith("counters", counters({{"bytesIn", text("12")}}))},
        {"no name", answerWith("name", Value())},
        {"no url", answerWith("url", Value())},
        {"no uptime", answerWith("uptime", Value())},
        {"no counters", answerWith("counters", Value())},
        // Claims far more than the bytes hold, or than an answer has.
        {"a map claiming 2^32-1 entries", std::string("\xdf\xff\xff\xff\xff", 5)},
        {"a string claiming 4 GiB", std::string("\x81\xa4name\xdb\xff\xff\xff\xff", 11)},
        {"an unknown key nested too deep", answerWith("", Value(),
                                                      {{"deep",
                                                        [](Packer& p) {
                                                            // A hundred arrays of one element, each inside the
                                                            // last, cost one byte apiece.
                                                            for (int i = 0; i < 100; ++i) {
                                                                p.pack_array(1);
                                                            }
                                                            // Fills the innermost array, so the bytes are
                                                            // complete msgpack and the depth alone is left to
                                                            // refuse.
                                                            p.pack_nil();
                                                        }}})},
    };
}

// Each case becomes a test of its own, numbered by its place in the list, so inserting a case in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Bytes, MalformedAnswerTest, ::testing::ValuesIn(malformedCases()));

}  // namespace
