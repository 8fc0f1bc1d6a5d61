// A publishing thread's buffers: the subject of the last topic is reused
// only for that topic, a wire buffer grown large is given back, and each
// thread has buffers of its own.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/PublishBuffers.h"

namespace {

using busport::detail::PublishBuffers;
using busport::detail::subjectForTopic;

TEST(PublishBuffersTest, TheSubjectIsAlwaysTheTopicsOwn) {
    PublishBuffers buffers;
    // The same topic twice, another, back, and topics that differ only in
    // their last byte or length.
    for (const char* topic : {"app://a", "app://a", "app://b", "app://a", "app://a/", "app://", "", "app://a"}) {
        EXPECT_EQ(buffers.subjectFor(topic), subjectForTopic(topic)) << topic;
    }
}

TEST(PublishBuffersTest, AWireBufferGrownPastTheBoundIsGivenBackAndASmallOneKept) {
    PublishBuffers buffers;
    buffers.wire.assign(1000, 'x');
    const std::size_t small = buffers.wire.capacity();
    buffers.trimWire();
    EXPECT_EQ(buffers.wire.capacity(), small);
    buffers.wire.assign(PublishBuffers::kKeptBytes + 1, 'x');
    buffers.trimWire();
    EXPECT_LE(buffers.wire.capacity(), PublishBuffers::kKeptBytes);
}

TEST(PublishBuffersTest, EachThreadHasItsOwn) {
    PublishBuffers* here = &busport::detail::publishBuffersOfThisThread();
    EXPECT_EQ(&busport::detail::publishBuffersOfThisThread(), here);
    PublishBuffers* there = nullptr;
    std::thread([&there] { there = &busport::detail::publishBuffersOfThisThread(); }).join();
    EXPECT_NE(there, here);
}

}  // namespace
