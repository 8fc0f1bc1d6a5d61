// LocalMessage: the message object that travels over the dispatcher.
//
// A message carries a CommonMessageProperties record and an optional payload.
// It is always handled through boost::shared_ptr<LocalMessage> and is never
// copied: every hand-over copies the pointer. The last shared pointer deletes
// the message through the virtual destructor.
//
// Thread safety: the getters are const and may run on any number of threads
// at once; setPayload must not overlap any other use of the same message.
// References returned by the getters stay valid while the message lives and
// its payload is not replaced.
#ifndef BUSPORT_INTERFACES_LOCALMESSAGE_H
#define BUSPORT_INTERFACES_LOCALMESSAGE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/ISerializable.h"

class BUSPORT_LOCALMESSAGE_EXPORT LocalMessage {
public:
    // The message carries the values of `properties`.
    explicit LocalMessage(CommonMessageProperties properties);
    virtual ~LocalMessage();

    LocalMessage(const LocalMessage&) = delete;
    LocalMessage& operator=(const LocalMessage&) = delete;

    // Holds `payload` (possibly empty), releasing the one held before.
    void setPayload(boost::shared_ptr<ISerializable> payload);
    // The payload, possibly empty.
    boost::shared_ptr<ISerializable> getPayload() const;

    const std::string& getTargetTopic() const;
    const std::string& getMessageType() const;
    const std::string& getReplyTopic() const;
    // Every property the message carries.
    const CommonMessageProperties& getProperties() const;

private:
    CommonMessageProperties properties;
    boost::shared_ptr<ISerializable> payload;
};

#endif  // BUSPORT_INTERFACES_LOCALMESSAGE_H
