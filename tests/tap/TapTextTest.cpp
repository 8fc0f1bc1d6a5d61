// The texts busport-tap reads and writes on their own: durations on its
// command line, JSON strings of arbitrary bytes, and the stats table.
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/tap/DurationText.h"
#include "tools/tap/MessagePrinter.h"
#include "tools/tap/StatsCommand.h"

namespace {

using busport_tap::DurationText;
using busport_tap::MessagePrinter;
using std::chrono::milliseconds;

TEST(DurationTextTest, ReadsMillisecondsAndSecondsAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<milliseconds> expected;
    } cases[] = {
        {"500ms", milliseconds(500)}, {"2s", milliseconds(2000)}, {"1.5s", milliseconds(1500)},
        {"3", milliseconds(3000)},    {"0ms", milliseconds(0)},   {"0.0004s", milliseconds(0)},
        {"", std::nullopt},           {"ms", std::nullopt},       {"-1s", std::nullopt},
        {"2m", std::nullopt},         {"1.2.3s", std::nullopt},   {"2 s", std::nullopt},
        {".", std::nullopt},          {"100000s", std::nullopt},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(DurationText::parse(each.text), each.expected) << '"' << each.text << '"';
    }
}

// Whatever the bytes, the string is JSON that a strict parser reads back:
// valid UTF-8 as it was, every other byte as the code point of its number.
TEST(MessagePrinterTest, JsonStringsOfAnyBytesParseBack) {
    const struct {
        std::string bytes;
        std::string parsed;  // as UTF-8
    } cases[] = {
        {"plain", "plain"},
        {"quote\" backslash\\ newline\n tab\t", "quote\" backslash\\ newline\n tab\t"},
        {std::string("nul\0bell\x07", 9), std::string("nul\0bell\x07", 9)},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"lone \xff", "lone \xc3\xbf"},
        {"cut \xe2\x82", "cut \xc3\xa2\xc2\x82"},
        {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
        {"del \x7f", "del \x7f"},
    };
    for (const auto& each : cases) {
        const std::string json = MessagePrinter::jsonString(each.bytes);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), each.parsed) << json;
    }
}

// A text on a line is one word or one quoted run that ends where it seems
// to: spaces and quotes get it quoted, a quote inside is written \x22, and
// bytes outside printable ASCII (a backslash too) are \xHH.
TEST(MessagePrinterTest, LineTextsAreOneWordOrOneUnbrokenQuotedRun) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"service://clock", "service://clock"},
        {"", "\"\""},
        {"app://orders x", "\"app://orders x\""},
        {"say \"hi\"", "\"say \\x22hi\\x22\""},
        {"a\"b", "\"a\\x22b\""},
        {"back\\slash", "back\\x5Cslash"},
        {"line\nbreak", "line\\x0Abreak"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(MessagePrinter::shownText(each.text), each.shown) << each.text;
    }
    EXPECT_EQ(MessagePrinter::quotedText("word"), "\"word\"");
}

TEST(StatsCommandTest, TableHasAHeaderAndOneAlignedRowPerAnswer) {
    busport::detail::StatisticsAnswer first;
    first.name = "clock service";
    first.url = "nats://127.0.0.1:4222";
    first.uptime = milliseconds(125000);
    first.counters.published = 12345;
    busport::detail::StatisticsAnswer second;
    second.url = "nats://127.0.0.1:4222";
    second.uptime = milliseconds(1500);
    second.counters.requestsWaiting = 2;
    const std::string table = busport_tap::StatsCommand::table({first, second});
    const std::vector<std::string> expected = {
        "NAME             SERVER                 UPTIME  PUBLISHED  REFUSED  RECEIVED  DROPPED  RECONNECTS  BYTES_OUT"
        "  BYTES_IN  SUBS  ROUTES  WAITING",
        "\"clock service\"  nats://127.0.0.1:4222   2m05s      12345        0         0        0           0          0"
        "         0     0       0        0",
        "\"\"               nats://127.0.0.1:4222    1.5s          0        0         0        0           0          0"
        "         0     0       0        2",
    };
    std::string joined;
    for (const std::string& line : expected) {
        joined += line + "\n";
    }
    EXPECT_EQ(table, joined);
}

}  // namespace
