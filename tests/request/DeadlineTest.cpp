#include "busport/request/detail/Deadline.h"

#include <cstdint>
#include <limits>
#include <ostream>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// One deadline computation: `timeout` seconds added to a clock reading.
struct DeadlineCase {
    std::int32_t timeout;  // the timeout handed in, in whole seconds
    bool inThePast;        // whether the deadline lies before the reading
};

std::ostream& operator<<(std::ostream& out, const DeadlineCase& c) { return out << "timeout " << c.timeout; }

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

// The deadline lies exactly `timeout` seconds from the reading: the
// difference is compared in clock ticks, so a wrapped or truncated product
// of seconds and microseconds shows as a wrong tick count.
void expectExactDeadline(const ptime& now, const DeadlineCase& c) {
    ptime deadline;
    ASSERT_NO_THROW(deadline = busport::detail::responseDeadline(now, c.timeout));
    ASSERT_FALSE(deadline.is_special());
    const time_duration offset = deadline - now;
    EXPECT_EQ(offset.ticks(), static_cast<std::int64_t>(c.timeout) * time_duration::ticks_per_second());
    EXPECT_EQ(offset.fractional_seconds(), 0);
    EXPECT_EQ(deadline < now, c.inThePast);
    EXPECT_EQ(deadline == now, c.timeout == 0);
}

TEST_P(DeadlineTest, LiesExactlyTimeoutSecondsFromAFixedReading) {
    // A reading with a fractional second, which the deadline keeps.
    const ptime now(boost::gregorian::date(2024, 2, 29), boost::posix_time::hours(13) + boost::posix_time::minutes(7) +
                                                             boost::posix_time::microseconds(123456));
    expectExactDeadline(now, GetParam());
}

TEST_P(DeadlineTest, LiesExactlyTimeoutSecondsFromTheClock) {
    expectExactDeadline(boost::posix_time::microsec_clock::universal_time(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, DeadlineTest,
                         ::testing::Values(
                             // About 68 years ahead: the microseconds exceed 32 bits by far.
                             DeadlineCase{std::numeric_limits<std::int32_t>::max(), false},
                             // About 68 years back: a valid time, no throw.
                             DeadlineCase{std::numeric_limits<std::int32_t>::min(), true}, DeadlineCase{0, false},
                             DeadlineCase{-5, true}, DeadlineCase{1, false},
                             // The first timeout whose microseconds no longer fit in 32 bits.
                             DeadlineCase{2148, false}));

// The request's own clock reading is Boost's universal time, read without the
// calendar conversion: between two of Boost's readings, within the
// microsecond that each side truncates to.
TEST(UniversalTimeNowTest, ReadsWhatBoostsUniversalClockReads) {
    const time_duration tick = boost::posix_time::microseconds(1);
    for (int reading = 0; reading < 100; ++reading) {
        const ptime before = boost::posix_time::microsec_clock::universal_time();
        const ptime now = busport::detail::universalTimeNow();
        const ptime after = boost::posix_time::microsec_clock::universal_time();
        ASSERT_FALSE(now.is_special());
        ASSERT_LE(before, now + tick);
        ASSERT_LE(now, after + tick);
    }
}

}  // namespace
