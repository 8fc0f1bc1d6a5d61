// WaitingRequests: (sink, reply topic) pairs as the dispatcher sees them
// come and go; a sink's unsubscribe from everything takes its pairs only.
#include <gtest/gtest.h>

#include "busport/nats/detail/WaitingRequests.h"
#include "tests/support/SilentSink.h"

namespace {

TEST(WaitingRequestsTest, CountsEachSinkAndReplyTopicOnceUntilItsSinkLeaves) {
    busport::detail::WaitingRequests waiting;
    const busport_test::SilentSink first;
    const busport_test::SilentSink second;
    waiting.subscribed(&first, "target://a");
    waiting.subscribed(&first, "target://a");  // again: the hub delivers once
    waiting.subscribed(&first, "target://b");
    waiting.subscribed(&second, "target://a");
    EXPECT_EQ(waiting.count(), 3U);

    waiting.unsubscribed(&first, "target://b");
    waiting.unsubscribed(&first, "target://never");
    EXPECT_EQ(waiting.count(), 2U);
    waiting.unsubscribed(&second, "");
    EXPECT_EQ(waiting.count(), 1U);
    waiting.unsubscribed(&second, "");
    waiting.unsubscribed(&first, "");
    EXPECT_EQ(waiting.count(), 0U);
}

}  // namespace
