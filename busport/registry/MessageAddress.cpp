/*
 * Holds an address's two texts and compares addresses, leaving the ordering to the piecewise
 * comparison that class lookups also use when topic lengths differ.
 */
#include "busport/registry/MessageAddress.h"

#include "busport/registry/detail/AddressOrder.h"

MessageAddress::MessageAddress(const std::string& topic, const std::string& msgType) : msgType(msgType), topic(topic) {}

MessageAddress::MessageAddress(const MessageAddress& other) = default;

MessageAddress& MessageAddress::operator=(const MessageAddress& other) = default;

MessageAddress::MessageAddress(MessageAddress&& other) noexcept = default;

MessageAddress& MessageAddress::operator=(MessageAddress&& other) noexcept = default;

MessageAddress::~MessageAddress() = default;

std::string MessageAddress::getTopic() const { return topic; }

std::string MessageAddress::getMsgType() const { return msgType; }

bool MessageAddress::operator==(const MessageAddress& other) const {
    // Stricter than the ordering: a std::map keyed by operator< would merge addresses that are
    // unequal here but concatenate alike.
    return msgType == other.msgType && topic == other.topic;
}

bool MessageAddress::operator<(const MessageAddress& other) const {
    // Reversed: this address is "less" when the other's concatenation sorts
    // strictly before its own.
    using busport::detail::AddressAccess;
    // The swapped arguments do the reversing: for ("a", "c") < ("a", "b"), "ab" is compared with
    // "ac", giving a negative result, so true.
    return busport::detail::compareConcatenations(AddressAccess::view(other), AddressAccess::view(*this)) < 0;
}
