// MessageAddress: where a callback listens, a topic plus a message type.
//
// A value class, built with the topic first. Equality compares both fields.
// The ordering is that of the concatenation topic + type, reversed:
// `a < b` holds exactly when b's concatenation sorts strictly before a's,
// byte by byte as unsigned values, a proper prefix first. Two addresses are
// therefore equivalent (neither before the other) exactly when their
// concatenations are the same text: ("ab", "c") and ("a", "bc") are
// equivalent though not equal. Comparisons build no strings.
//
// Thread safety: const operations may run on several threads at once;
// assignment must not overlap any other use of the same object.
#ifndef BUSPORT_REGISTRY_MESSAGEADDRESS_H
#define BUSPORT_REGISTRY_MESSAGEADDRESS_H

#include <string>

#include "busport/Export.h"

namespace busport {
namespace detail {
struct AddressAccess;
}  // namespace detail
}  // namespace busport

class BUSPORT_EXPORT MessageAddress {
public:
    MessageAddress(const std::string& topic, const std::string& msgType);
    MessageAddress(const MessageAddress& other);
    MessageAddress& operator=(const MessageAddress& other);
    // Moving hands both texts over and cannot fail.
    MessageAddress(MessageAddress&& other) noexcept;
    MessageAddress& operator=(MessageAddress&& other) noexcept;
    ~MessageAddress();

    // Copies of the two fields.
    std::string getTopic() const;
    std::string getMsgType() const;

    // Same message type and same topic.
    bool operator==(const MessageAddress& other) const;
    // The reversed concatenation order described above.
    bool operator<(const MessageAddress& other) const;

private:
    friend struct busport::detail::AddressAccess;

    std::string msgType;
    std::string topic;
};

#endif  // BUSPORT_REGISTRY_MESSAGEADDRESS_H
