/*
 * Renders one SeenMessage as a text line or a JSON object. Both formatters start with the time and
 * return early for a malformed message, recognised by its null message pointer, so the code after
 * that may use the message freely. Both then find the payload's kind by dynamic casts. Strings
 * taken from the traffic go through an escaping helper, shownText() or quotedText() for text and
 * jsonString() for JSON, which keeps line breaks in a topic or body from splitting the output
 * line.
 */
#include "tools/tap/MessagePrinter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <boost/pointer_cast.hpp>

#include "busport/nats/detail/NatsSubjects.h"
#include "busport/payload/StatusReportPayload.h"
#include "tools/tap/OpaquePayload.h"

namespace busport_tap {
namespace {

std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed,
        // and the shift would give a negative index. Byte 0xa5 gives "a" from the high half and
        // "5" from the low half.
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4];
        hex += digits[value & 0x0f];
    }
    return hex;
}

// The time of day in local time (text lines), or the UTC date and time
// (JSON), both to the millisecond.
std::string timeText(std::chrono::system_clock::time_point time, bool utc) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // strftime has no milliseconds, so they are taken from the time since the epoch: 1700000000123
    // % 1000 gives 123.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm parts{};
    if (utc) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &parts);
    char withMillis[48];
    // The precision passed to %.*s limits the copy to what strftime wrote; were that 0, the
    // undefined contents of the buffer would not be read.
    std::snprintf(withMillis, sizeof withMillis, "%.*s.%03d%s", static_cast<int>(length), text,
                  static_cast<int>(millis), utc ? "Z" : "");
    return withMillis;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    // The caller must pass at least one byte, as the lead byte is read unchecked. ASCII leads also
    // give 0, so jsonString() asks only about bytes from 0x80 up.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    // The lead byte fixes the length, and `least` is the smallest code point that needs that
    // length. 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    // Shifting the mask drops the length bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three
    // or four bytes. Each following byte then adds six bits, so 0xc3 0xa9 gives (0x03 << 6) | 0x29
    // = 0xe9.
    std::uint32_t point = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if (point < least || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) {
        return 0;
    }
    return length;
}

}  // namespace

std::string MessagePrinter::jsonString(std::string_view text) {
    std::string out = "\"";
    // The loop has no step of its own because a valid sequence advances by its whole length and
    // everything else by one byte.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // An invalid byte falls through to the switch and is escaped alone, so decoding
            // resumes at the very next byte and a valid character after a stray one is still kept.
            const std::size_t length = utf8SequenceLength(text.substr(i));
            if (length > 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte >= 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                    out += escaped;
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string MessagePrinter::quotedText(std::string_view text) {
    std::string quoted = "\"";
    // Quotes are replaced after printableText() has run, so the backslash of \x22 is not itself
    // processed again.
    for (const char symbol : busport::detail::printableText(text)) {
        if (symbol == '"') {
            quoted += "\\x22";
        } else {
            quoted.push_back(symbol);
        }
    }
    return quoted + "\"";
}

std::string MessagePrinter::shownText(std::string_view text) {
    std::string shown = busport::detail::printableText(text);
    // Tests the printable form but hands the raw text to quotedText(), which makes it printable
    // itself; passing `shown` would convert it twice.
    if (shown.empty() || shown.find_first_of(" \"") != std::string::npos) {
        return quotedText(text);
    }
    return shown;
}

std::string MessagePrinter::formatText(const SeenMessage& seen) {
    std::string line = timeText(seen.time, false);
    if (!seen.message) {
        return line + " malformed subject=" + shownText(seen.subject) + " size=" + std::to_string(seen.size) + " (" +
               seen.malformed + ")";
    }
    const LocalMessage& message = *seen.message;
    const CommonMessageProperties& properties = message.getProperties();
    line += " " + shownText(message.getTargetTopic()) + " " + shownText(message.getMessageType());
    if (seen.isReply) {
        // A reply whose request topic is unknown is still marked, only without the topic.
        line += seen.requestTopic.empty() ? " [reply]" : " [reply to " + shownText(seen.requestTopic) + "]";
    }
    line += " sender=" + shownText(properties.senderName) + " id=" + properties.messageId.getValue() +
            " supplied=" + properties.suppliedId.getValue();
    if (!message.getReplyTopic().empty()) {
        line += " replyTopic=" + shownText(message.getReplyTopic());
    }
    const boost::shared_ptr<ISerializable> payload = message.getPayload();
    // Casting a null payload gives null, so a message without one matches neither branch and the
    // line ends after the properties.
    if (const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(payload)) {
        line +=
            " StatusReport code=" + std::to_string(report->getCode()) + " text=" + quotedText(report->getMessageView());
    } else if (const auto opaque = boost::dynamic_pointer_cast<OpaquePayload>(payload)) {
        const std::string& body = opaque->body();
        // The size is that of the whole body, while the hex stops at kShownBytes: a 40-byte body
        // shows 64 hex digits and "...". substr() shortens itself for a smaller body.
        line += " " + shownText(opaque->getSerializableType()) + " size=" + std::to_string(body.size()) +
                " hex=" + hexOf(std::string_view(body).substr(0, kShownBytes)) +
                (body.size() > kShownBytes ? "..." : "");
    }
    return line;
}

std::string MessagePrinter::formatJson(const SeenMessage& seen) {
    std::string json = "{\"time\":" + jsonString(timeText(seen.time, true));
    if (!seen.message) {
        return json + ",\"malformed\":{\"subject\":" + jsonString(seen.subject) +
               ",\"size\":" + std::to_string(seen.size) + ",\"reason\":" + jsonString(seen.malformed) + "}}";
    }
    const LocalMessage& message = *seen.message;
    const CommonMessageProperties& properties = message.getProperties();
    json +=
        ",\"topic\":" + jsonString(message.getTargetTopic()) + ",\"type\":" + jsonString(message.getMessageType()) +
        ",\"sender\":" + jsonString(properties.senderName) + ",\"id\":" + jsonString(properties.messageId.getValue()) +
        ",\"suppliedId\":" + jsonString(properties.suppliedId.getValue()) +
        ",\"replyTopic\":" + jsonString(message.getReplyTopic()) + ",\"isReply\":" + (seen.isReply ? "true" : "false");
    // The key is left out when the topic is unknown, so its absence differs from an empty
    // replyTopic, which is written as "".
    if (!seen.requestTopic.empty()) {
        json += ",\"requestTopic\":" + jsonString(seen.requestTopic);
    }
    const boost::shared_ptr<ISerializable> payload = message.getPayload();
    // Must come before getSerializableType(), which needs a payload to call it on.
    if (!payload) {
        return json + ",\"payloadType\":null,\"payload\":null}";
    }
    json += ",\"payloadType\":" + jsonString(payload->getSerializableType()) + ",\"payload\":";
    if (const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(payload)) {
        json += "{\"code\":" + std::to_string(report->getCode()) + ",\"text\":" + jsonString(report->getMessageView()) +
                "}";
    } else if (const auto opaque = boost::dynamic_pointer_cast<OpaquePayload>(payload)) {
        // No "..." is added here: a reader sees that the hex is cut short by comparing it with
        // size.
        const std::string& body = opaque->body();
        json += "{\"size\":" + std::to_string(body.size()) +
                ",\"hex\":" + jsonString(hexOf(std::string_view(body).substr(0, kShownBytes))) + "}";
    } else {
        // A payload of some other class still has its type named above, but its contents are given
        // as null.
        json += "null";
    }
    return json + "}";
}

}  // namespace busport_tap
