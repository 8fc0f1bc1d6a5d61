/*
 * Escapes topics for log lines and splits a publish's exceptions into the first, kept for the
 * sender, and later ones, each rethrown locally for its message and logged, with no failure of
 * that logging let out.
 */
#include "platform/dispatcher/detail/PublishFailures.h"

#include "busport/interfaces/Logger.h"

namespace busport {
namespace detail {

std::string printableTopic(std::string_view topic) {
    static const char kHex[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(topic.size());
    for (const char c : topic) {
        const auto byte = static_cast<unsigned char>(c);
        // A newline becomes \x0a; the backslash is escaped too, so a topic that holds those four
        // characters itself reads differently, as \x5cx0a.
        if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
            printable += "\\x";
            printable += kHex[byte >> 4U];
            printable += kHex[byte & 0xfU];
        } else {
            printable += c;
        }
    }
    return printable;
}

void PublishFailures::add(std::exception_ptr thrown, std::string_view topic) noexcept {
    if (!first_) {
        first_ = std::move(thrown);
        return;
    }
    try {
        std::string line =
            "busport hub: another sink also threw while a message to \"" + printableTopic(topic) + "\" was delivered";
        // Rethrowing is the way to get at the message; what is not a std::exception leaves the
        // line without one.
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            line += ": ";
            line += error.what();
        } catch (...) {
        }
        line += " (dropped; the first exception passes to the sender)";
        Logger::getDefaultInstance()->logError(line);
    } catch (...) {  // std::bad_alloc, or the logger's own failure: the line is lost
    }
}

}  // namespace detail
}  // namespace busport
