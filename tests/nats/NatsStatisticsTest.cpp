// NatsStatistics::toPrometheusText, read back by a checker of the text
// exposition format's line grammar: names, HELP and TYPE lines before their
// samples, label values escaped, counters named _total and gauges not, and
// each field's value under its own name.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/NatsStatistics.h"

namespace {

struct Sample {
    std::map<std::string, std::string> labels;  // unescaped values
    std::string value;
};

// What a scraper reads from a text, and the first rule it breaks.
struct Exposition {
    std::string error;  // empty when the text follows the grammar
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> helps;  // unescaped
    std::map<std::string, std::vector<Sample>> samples;
};

bool isNameStart(char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool isNameChar(char c, bool colon) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a metric name (colon allowed) or a label name at `at`.
std::optional<std::string> readName(const std::string& line, std::size_t& at, bool colon) {
    if (at >= line.size() || !isNameStart(line[at], colon)) {
        return std::nullopt;
    }
    const std::size_t start = at;
    while (at < line.size() && isNameChar(line[at], colon)) {
        ++at;
    }
    return line.substr(start, at - start);
}

// Undoes the escapes of a HELP text (\\ and \n) or, with `quoted`, of a label
// value up to its closing quote (\\, \" and \n); anything else after a
// backslash, or a bare quote in a label value, breaks the grammar.
std::optional<std::string> unescape(const std::string& line, std::size_t& at, bool quoted) {
    std::string out;
    while (at < line.size()) {
        const char c = line[at++];
        if (c == '\\') {
            if (at >= line.size()) {
                return std::nullopt;
            }
            const char next = line[at++];
            if (next == '\\' || next == 'n' || (quoted && next == '"')) {
                out += next == 'n' ? '\n' : next;
            } else {
                return std::nullopt;
            }
        } else if (quoted && c == '"') {
            return out;
        } else {
            out += c;
        }
    }
    if (quoted) {
        return std::nullopt;  // no closing quote
    }
    return out;
}

bool isNumber(const std::string& text) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        return true;
    }
    std::size_t used = 0;
    try {
        static_cast<void>(std::stod(text, &used));
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

Exposition readExposition(const std::string& text) {
    Exposition read;
    if (!text.empty() && text.back() != '\n') {
        read.error = "the last line does not end in a newline";
        return read;
    }
    std::set<std::string> sampled;
    std::size_t lineStart = 0;
    while (lineStart < text.size() && read.error.empty()) {
        const std::size_t lineEnd = text.find('\n', lineStart);
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const auto fail = [&](const std::string& why) { read.error = why + ": \"" + line + "\""; };
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const bool help = line[2] == 'H';
            std::size_t at = 7;
            const std::optional<std::string> name = readName(line, at, true);
            if (!name || at >= line.size() || line[at] != ' ') {
                fail("a bad metric name");
                continue;
            }
            ++at;
            std::map<std::string, std::string>& seen = help ? read.helps : read.types;
            if (seen.count(*name) != 0) {
                fail("a second HELP or TYPE line");
                continue;
            }
            if (help) {
                const std::optional<std::string> words = unescape(line, at, false);
                if (!words) {
                    fail("a bad escape in a HELP text");
                    continue;
                }
                seen[*name] = *words;
            } else {
                const std::string type = line.substr(at);
                if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
                    type != "untyped") {
                    fail("an unknown type");
                    continue;
                }
                if (sampled.count(*name) != 0) {
                    fail("a TYPE line after the metric's samples");
                    continue;
                }
                seen[*name] = type;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;  // blank lines and comments are allowed
        }
        std::size_t at = 0;
        const std::optional<std::string> name = readName(line, at, true);
        if (!name) {
            fail("a bad metric name");
            continue;
        }
        Sample sample;
        if (at < line.size() && line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                const std::optional<std::string> label = readName(line, at, false);
                if (!label || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') {
                    fail("a bad label");
                    break;
                }
                at += 2;
                const std::optional<std::string> value = unescape(line, at, true);
                if (!value || sample.labels.count(*label) != 0) {
                    fail("a bad or repeated label value");
                    break;
                }
                sample.labels[*label] = *value;
                if (at < line.size() && line[at] == ',') {
                    ++at;
                }
            }
            if (!read.error.empty()) {
                continue;
            }
            if (at >= line.size()) {
                fail("labels without a closing brace");
                continue;
            }
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') {
            fail("no space before the value");
            continue;
        }
        sample.value = line.substr(at + 1);
        const std::size_t space = sample.value.find(' ');
        if (!isNumber(sample.value.substr(0, space)) ||
            (space != std::string::npos && !isNumber(sample.value.substr(space + 1)))) {
            fail("a value or timestamp that is no number");
            continue;
        }
        sampled.insert(*name);
        read.samples[*name].push_back(sample);
    }
    // What the exposition rules say of the two types used here.
    for (const auto& entry : read.types) {
        const bool total = entry.first.size() > 6 && entry.first.compare(entry.first.size() - 6, 6, "_total") == 0;
        if (read.error.empty() && (entry.second == "counter") != total) {
            read.error = entry.first + " is a " + entry.second + (total ? " named _total" : " not named _total");
        }
    }
    return read;
}

NatsStatistics distinctValues() {
    NatsStatistics s;
    s.published = 11;
    s.publishRefused = 12;
    s.received = 13;
    s.dropped = 14;
    s.reconnects = 15;
    s.bytesOut = 16;
    s.bytesIn = 17;
    s.subscriptions = 18;
    s.replyRoutes = 19;
    s.requestsWaiting = 18446744073709551615ULL;
    return s;
}

struct ProcessCase {
    const char* what;     // what the name holds
    std::string process;  // the label's value
};

std::ostream& operator<<(std::ostream& out, const ProcessCase& testCase) { return out << testCase.what; }

class PrometheusTextTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(PrometheusTextTest, FollowsTheGrammarAndCarriesEveryFieldUnderItsName) {
    const std::string text = distinctValues().toPrometheusText(GetParam().process);
    const Exposition read = readExposition(text);
    ASSERT_EQ(read.error, "") << text;

    const struct {
        const char* name;
        const char* type;
        const char* value;
    } expected[] = {
        {"busport_nats_published_total", "counter", "11"},
        {"busport_nats_publish_refused_total", "counter", "12"},
        {"busport_nats_received_total", "counter", "13"},
        {"busport_nats_dropped_total", "counter", "14"},
        {"busport_nats_reconnects_total", "counter", "15"},
        {"busport_nats_bytes_out_total", "counter", "16"},
        {"busport_nats_bytes_in_total", "counter", "17"},
        {"busport_nats_subscriptions", "gauge", "18"},
        {"busport_nats_reply_routes", "gauge", "19"},
        {"busport_nats_requests_waiting", "gauge", "18446744073709551615"},
    };
    EXPECT_EQ(read.samples.size(), std::size(expected));
    for (const auto& metric : expected) {
        SCOPED_TRACE(metric.name);
        EXPECT_EQ(read.types.count(metric.name) ? read.types.at(metric.name) : "", metric.type);
        EXPECT_FALSE(read.helps.count(metric.name) ? read.helps.at(metric.name).empty() : true);
        ASSERT_EQ(read.samples.count(metric.name), 1U);
        const std::vector<Sample>& samples = read.samples.at(metric.name);
        ASSERT_EQ(samples.size(), 1U);
        EXPECT_EQ(samples[0].value, metric.value);
        EXPECT_EQ(samples[0].labels, (std::map<std::string, std::string>{{"process", GetParam().process}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Processes, PrometheusTextTest,
                         ::testing::Values(ProcessCase{"a plain name", "clock-1"}, ProcessCase{"nothing", ""},
                                           ProcessCase{"a backslash", "C:\\busport\\"},
                                           ProcessCase{"double quotes", "\"quoted\" \"\""},
                                           ProcessCase{"newlines", "two\nlines\n"},
                                           ProcessCase{"escapes already written", "\\n\\\""},
                                           ProcessCase{"bytes of UTF-8 and braces", "uhr-\xc3\xa4 {a=\"b\"} 1"}));

// The checker itself: each of these breaks one rule, and it must say so,
// or the test above would pass on a broken text.
TEST(PrometheusCheckerTest, RefusesTextsThatBreakTheGrammar) {
    const char* const broken[] = {
        "a_total{process=\"x\"} 1",                               // no final newline
        "# TYPE a_total counter\na_total{process=\"x\"\"} 1\n",   // a bare quote
        "# TYPE a_total counter\na_total{process=\"x\ny\"} 1\n",  // a raw newline in a label
        "# TYPE a_total counter\na_total{process=\"a\\b\"} 1\n",  // an unknown escape
        "# TYPE a counter\na{process=\"x\"} 1\n",                 // a counter without _total
        "# TYPE a_total gauge\na_total{process=\"x\"} 1\n",       // a gauge with _total
        "a_total{process=\"x\"} 1\n# TYPE a_total counter\n",     // TYPE after the sample
        "# TYPE 1a gauge\n1a 1\n",                                // a name starting with a digit
        "# TYPE a gauge\na{process=\"x\"} one\n",                 // a value that is no number
        "# HELP a one\n# HELP a two\na 1\n",                      // two HELP lines
    };
    for (const char* text : broken) {
        EXPECT_NE(readExposition(text).error, "") << text;
    }
    EXPECT_EQ(readExposition("# HELP a_total x \\\\ \\n\n# TYPE a_total counter\na_total{p=\"\\\"\"} 1\n").error, "");
}

}  // namespace
