/*
 * Builds the message to send from the parsed arguments. addTo() binds them, and after the parse
 * make() checks the status code, builds the optional payload and fills in the properties.
 */
#include "tools/tap/OutgoingMessage.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>
#include <boost/make_shared.hpp>

#include "busport/payload/StatusReportPayload.h"

namespace busport_tap {
namespace {

// CODE of --status: a 32-bit integer.
std::string checkCode(const std::string& text) {
    // Returns an empty string for a good code. stoll stops at the first character it cannot use,
    // so "12x" is caught by used being 2 and not 3; "3000000000" parses but fails the range test,
    // and "abc" throws.
    try {
        std::size_t used = 0;
        const long long code = std::stoll(text, &used);
        if (used == text.size() && code >= INT32_MIN && code <= INT32_MAX) {
            return std::string();
        }
    } catch (const std::exception&) {
    }
    return "the status code must be a 32-bit integer, not '" + text + "'";
}

}  // namespace

void OutgoingMessage::addTo(CLI::App& command) {
    command.add_option("topic", topic_, "the topic to send to")->required();
    command.add_option("type", type_, "the message type")->required();
    command.add_option("--status", status_, "a StatusReport payload: CODE TEXT")->expected(2)->type_name("CODE TEXT");
}

boost::shared_ptr<LocalMessage> OutgoingMessage::make(const std::string& replyTopic) const {
    boost::shared_ptr<ISerializable> payload;
    // expected(2) makes the parser insist on both values, so without --status the list is empty
    // and the payload stays null.
    if (status_.size() == 2) {
        const std::string error = checkCode(status_[0]);
        if (!error.empty()) {
            std::fprintf(stderr, "busport-tap: %s\n", error.c_str());
            return nullptr;
        }
        // This second stoll cannot throw, nor the cast lose digits, because checkCode() has
        // accepted the same text.
        payload =
            boost::make_shared<StatusReportPayload>(static_cast<std::int32_t>(std::stoll(status_[0])), status_[1]);
    }
    CommonMessageProperties properties;
    properties.targetTopic = topic_;
    properties.messageType = type_;
    properties.replyTopic = replyTopic;
    properties.senderName = "busport-tap";
    auto message = boost::make_shared<LocalMessage>(std::move(properties));
    message->setPayload(std::move(payload));
    return message;
}

}  // namespace busport_tap
