// ISerializable: the interface of every message payload.
//
// Payloads travel as boost::shared_ptr<ISerializable>; the last shared pointer
// deletes the payload through the virtual destructor, so a derived payload is
// always destroyed completely. The interface itself holds no data.
//
// Thread safety: as safe as the implementation; getSerializableType is const
// and is expected not to change the payload.
#ifndef BUSPORT_INTERFACES_ISERIALIZABLE_H
#define BUSPORT_INTERFACES_ISERIALIZABLE_H

#include <string>

#include "busport/Export.h"

class BUSPORT_LOCALMESSAGE_EXPORT ISerializable {
public:
    // The payload's type name, a new string on every call.
    virtual std::string getSerializableType() const = 0;
    virtual ~ISerializable();

protected:
    ISerializable() = default;
    ISerializable(const ISerializable&) = default;
    ISerializable& operator=(const ISerializable&) = default;
};

#endif  // BUSPORT_INTERFACES_ISERIALIZABLE_H
