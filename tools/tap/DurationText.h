// DurationText: the durations busport-tap takes on its command line
// (--timeout 2s, --wait 500ms): a decimal number and a unit, "ms" or "s";
// a number alone counts in seconds.
//
// Thread safety: pure functions.
#ifndef BUSPORT_TOOLS_TAP_DURATIONTEXT_H
#define BUSPORT_TOOLS_TAP_DURATIONTEXT_H

#include <chrono>
#include <optional>
#include <string_view>

namespace busport_tap {

class DurationText {
public:
    // The duration `text` says, rounded to the millisecond; empty for text
    // that is none (no number, another unit, negative, past a day).
    static std::optional<std::chrono::milliseconds> parse(std::string_view text);
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_DURATIONTEXT_H
