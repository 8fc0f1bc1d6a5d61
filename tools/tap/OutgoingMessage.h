// OutgoingMessage: the message that `busport-tap pub` and `req` send, from
// their arguments TOPIC TYPE [--status CODE TEXT].
//
// Ownership: addTo() binds the arguments to this object, which must outlive
// the parse. Thread safety: the main thread's.
#ifndef BUSPORT_TOOLS_TAP_OUTGOINGMESSAGE_H
#define BUSPORT_TOOLS_TAP_OUTGOINGMESSAGE_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/LocalMessage.h"

namespace CLI {
class App;
}

namespace busport_tap {

class OutgoingMessage {
public:
    void addTo(CLI::App& command);

    const std::string& topic() const { return topic_; }
    const std::string& type() const { return type_; }
    // The message, from "busport-tap", with `replyTopic` (empty for a
    // one-way message) and a StatusReport with --status; null, with the
    // reason written to standard error, when the status code is not a
    // 32-bit integer.
    boost::shared_ptr<LocalMessage> make(const std::string& replyTopic = "") const;

private:
    std::string topic_;
    std::string type_;
    std::vector<std::string> status_;  // CODE and TEXT, when given
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_OUTGOINGMESSAGE_H
