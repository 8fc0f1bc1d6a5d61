// MessagePrinter: how busport-tap prints a message, as one line of text or
// as one JSON object per line (--json).
//
// A text line reads
//   TIME TOPIC TYPE [reply to TOPIC] sender=... id=... supplied=...
//        [replyTopic=...] PAYLOAD
// with TIME the local time of day to the millisecond, topics and texts
// written printable (bytes outside printable ASCII as \xHH, quoted when
// they hold a space or are empty), and PAYLOAD a StatusReport as its code
// and text, another type as its name, size and first bytes in hex, or
// nothing. A malformed message is one line "TIME malformed subject=... size=N
// (why)".
//
// A JSON object has the keys time (UTC, ISO 8601), topic, type, sender, id,
// suppliedId, replyTopic, isReply, payloadType and payload (an object:
// {"code", "text"} for a StatusReport, {"size", "hex"} otherwise, null
// without a payload), and requestTopic on a reply whose request the tap
// saw; a malformed message gives {"time", "malformed": {"subject", "size",
// "reason"}}. Strings are written as UTF-8: valid UTF-8 passes unchanged,
// and each byte that is not part of valid UTF-8 is written as the code
// point of the same number (\u0080 to \u00ff).
//
// Thread safety: pure functions.
#ifndef BUSPORT_TOOLS_TAP_MESSAGEPRINTER_H
#define BUSPORT_TOOLS_TAP_MESSAGEPRINTER_H

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/tap/TrafficReader.h"

namespace busport_tap {

class MessagePrinter {
public:
    // The most payload bytes shown in hex.
    static constexpr std::size_t kShownBytes = 32;

    explicit MessagePrinter(bool json) : json_(json) {}

    // The line for `seen`, without its newline.
    std::string format(const SeenMessage& seen) const { return json_ ? formatJson(seen) : formatText(seen); }

    static std::string formatText(const SeenMessage& seen);
    static std::string formatJson(const SeenMessage& seen);

    // `text` as a JSON string, quotes included.
    static std::string jsonString(std::string_view text);
    // `text` printable, quoted when it holds a space or a quote or is empty;
    // a quote inside shows as \x22, so the quoted text ends where it seems to.
    static std::string shownText(std::string_view text);
    // `text` printable and always quoted, as shownText quotes it.
    static std::string quotedText(std::string_view text);

private:
    bool json_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_MESSAGEPRINTER_H
