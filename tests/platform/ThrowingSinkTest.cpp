// A sink that throws from receiveMessage keeps the message from no other sink
// of the topic: the hub delivers to all of them, passes the first exception
// to the publisher and logs each further one.
#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/ScopedLogger.h"

namespace {

using busport_test::makeMessage;
using ::testing::HasSubstr;

typedef boost::shared_ptr<LocalMessage> MessagePtr;

// Counts its deliveries, then throws when told to: a std::runtime_error
// naming the sink, or, for `throwsNonStandard`, an int.
class CountingSink : public IMessageSink {
public:
    CountingSink(MessageDispatcher& hub, std::string name) : hub_(hub), name_(std::move(name)) {
        unsubscribeOnDestroy = false;
    }
    ~CountingSink() override { hub_.unsubscribe(this, ""); }
    CountingSink(const CountingSink&) = delete;
    CountingSink& operator=(const CountingSink&) = delete;

    void receiveMessage(MessagePtr /*message*/) override {
        ++deliveries;
        if (throwsNonStandard) {
            throw 7;
        }
        if (throws) {
            throw std::runtime_error("thrown by " + name_);
        }
    }

    int deliveries = 0;
    bool throws = false;
    bool throwsNonStandard = false;

private:
    MessageDispatcher& hub_;
    const std::string name_;
};

struct ThrowingCase {
    const char* name;
    // Positions (in subscription order, of kSinks) whose sinks throw.
    std::set<int> throwers;
    // Whether the topic has so many subscribers that it is hot.
    bool hot;
};

std::ostream& operator<<(std::ostream& out, const ThrowingCase& c) { return out << c.name; }

class ThrowingSinkTest : public ::testing::TestWithParam<ThrowingCase> {
protected:
    ThrowingSinkTest() : installed_(&logger_) {}

    busport_test::CapturingLogger logger_;
    busport_test::ScopedLogger installed_;
    MessageDispatcher hub_;
};

TEST_P(ThrowingSinkTest, EverySinkGetsTheMessageAndTheFirstExceptionPassesOut) {
    const ThrowingCase& c = GetParam();
    const int sinkCount = c.hot ? 100 : 5;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < sinkCount; ++i) {
        sinks.push_back(std::make_unique<CountingSink>(hub_, "sink " + std::to_string(i)));
        sinks.back()->throws = c.throwers.count(i) != 0;
        ASSERT_EQ(hub_.subscribe(sinks.back().get(), "event://\nforged"), 0);
    }

    const int first = *c.throwers.begin();
    try {
        hub_.publish(makeMessage("event://\nforged", "Shutdown"));
        ADD_FAILURE() << "publish passed no exception on";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "thrown by sink " + std::to_string(first));
    }
    for (int i = 0; i < sinkCount; ++i) {
        EXPECT_EQ(sinks[static_cast<std::size_t>(i)]->deliveries, 1) << "sink " << i;
    }

    // One line for each exception past the first, naming the topic (its
    // newline escaped, so that it cannot split the line) and the exception.
    const std::vector<std::string> lines = logger_.lines();
    ASSERT_EQ(lines.size(), c.throwers.size() - 1);
    auto thrower = std::next(c.throwers.begin());
    for (const std::string& line : lines) {
        EXPECT_THAT(line, HasSubstr("event://\\x0aforged"));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_THAT(line, HasSubstr("thrown by sink " + std::to_string(*thrower++)));
    }

    // Nothing of the failure stays: the next publish reaches everyone again.
    for (auto& sink : sinks) {
        sink->throws = false;
    }
    EXPECT_EQ(hub_.publish(makeMessage("event://\nforged", "Shutdown")), 0);
    for (int i = 0; i < sinkCount; ++i) {
        EXPECT_EQ(sinks[static_cast<std::size_t>(i)]->deliveries, 2) << "sink " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, ThrowingSinkTest,
                         ::testing::Values(ThrowingCase{"First", {0}, false}, ThrowingCase{"Middle", {2}, false},
                                           ThrowingCase{"Last", {4}, false},
                                           ThrowingCase{"FirstAndLast", {0, 4}, false},
                                           ThrowingCase{"TwoInTheMiddle", {1, 3}, false},
                                           ThrowingCase{"ThreeOnAHotTopic", {0, 50, 99}, true}),
                         [](const ::testing::TestParamInfo<ThrowingCase>& info) { return info.param.name; });

// An exception of a type outside the standard family passes out as it is
// when it comes first, and is logged, without a text of its own, after one.
TEST(ThrowingSinkNonStandardTest, PassesOutFirstAndIsLoggedLater) {
    busport_test::CapturingLogger logger;
    const busport_test::ScopedLogger installed(&logger);
    MessageDispatcher hub;
    CountingSink odd(hub, "odd");
    CountingSink plain(hub, "plain");
    odd.throwsNonStandard = true;
    plain.throws = true;
    ASSERT_EQ(hub.subscribe(&odd, "t"), 0);
    ASSERT_EQ(hub.subscribe(&plain, "t"), 0);

    EXPECT_THROW(hub.publish(makeMessage("t", "m")), int);
    ASSERT_EQ(logger.lines().size(), 1U);
    EXPECT_THAT(logger.lines()[0], HasSubstr("thrown by plain"));

    odd.throwsNonStandard = false;
    odd.throws = true;
    plain.throws = false;
    plain.throwsNonStandard = true;
    EXPECT_THROW(hub.publish(makeMessage("t", "m")), std::runtime_error);
    ASSERT_EQ(logger.lines().size(), 2U);
    EXPECT_THAT(logger.lines()[1], HasSubstr("\"t\""));
    EXPECT_EQ(odd.deliveries, 2);
    EXPECT_EQ(plain.deliveries, 2);
}

}  // namespace
