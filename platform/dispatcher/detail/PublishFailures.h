// What a publish does with the exceptions its sinks throw, and how a topic
// is written into a log line.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: a PublishFailures belongs to one publish, on its thread.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISH_FAILURES_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISH_FAILURES_H

#include <exception>
#include <optional>
#include <string>
#include <string_view>

class IMessageSink;

namespace busport {
namespace detail {

// The bytes of a topic as one log line can carry them: control bytes, the
// backslash and bytes outside ASCII as \xNN, so that a topic from outside
// cannot forge or split lines.
std::string printableTopic(std::string_view topic);

// The exceptions of one publish: the first is kept to pass out of publish
// once every sink has had the message; each later one is written as a line
// through the Logger and dropped. A publish that no sink throws in pays for
// one flag.
class PublishFailures {
public:
    bool any() const noexcept { return first_.has_value(); }

    // `thrown` is what a sink threw; `topic` names the message in the line.
#if defined(__GNUC__)
    __attribute__((noinline, cold))
#endif
    void
    add(std::exception_ptr thrown, std::string_view topic) noexcept;

    void rethrowFirst() const {
        if (first_) {
            std::rethrow_exception(*first_);
        }
    }

private:
    std::optional<std::exception_ptr> first_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISH_FAILURES_H
