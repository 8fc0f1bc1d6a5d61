// CommonMessageProperties: the header record that every LocalMessage carries.
//
// A plain record with public fields, copied field by field. The constructor
// gives every field a defined value: fresh identifiers for messageId and
// suppliedId (each drawn when it is first read or copied, see UUId.h), empty
// texts, zero numbers and an empty attachment.
//
// Thread safety: none of its own; a record that several threads read must not
// be changed meanwhile.
#ifndef BUSPORT_INTERFACES_COMMONMESSAGEPROPERTIES_H
#define BUSPORT_INTERFACES_COMMONMESSAGEPROPERTIES_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/interfaces/UUId.h"

class BUSPORT_LOCALMESSAGE_EXPORT CommonMessageProperties {
public:
    CommonMessageProperties();
    CommonMessageProperties(const CommonMessageProperties& other);
    CommonMessageProperties& operator=(const CommonMessageProperties& other);
    // Moving hands the texts over instead of copying them.
    CommonMessageProperties(CommonMessageProperties&& other) noexcept;
    CommonMessageProperties& operator=(CommonMessageProperties&& other) noexcept;
    virtual ~CommonMessageProperties();

    UUId messageId;                      // identifies this message; fresh per record
    std::string messageType;             // what the message is, within its topic
    std::int32_t intProperty;            // a free integer for the sender's use
    std::string replyTopic;              // where an answer is to be published
    std::string targetTopic;             // the topic the message is routed by
    boost::shared_ptr<void> attachment;  // opaque data the sender attaches, shared
    UUId suppliedId;                     // an identifier the sender supplies
    std::string senderName;              // who sent the message, free text
    std::int32_t priority;               // a free priority for the sender's use
};

#endif  // BUSPORT_INTERFACES_COMMONMESSAGEPROPERTIES_H
