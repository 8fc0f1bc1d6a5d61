// UUId: a process-unique identifier, held as its text: for a fresh one the
// canonical 36-character form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
//
// Every default construction makes a fresh random identifier; one that
// travelled as text (to another process, say) is rebuilt from that text. The
// random generator behind fresh ones is kept one per thread, so making an
// identifier costs no generator set-up and needs no lock. Copies copy the text.
//
// Thread safety: distinct objects may be used on different threads freely; one
// object may be read from several threads while nobody assigns to it.
#ifndef BUSPORT_INTERFACES_UUID_H
#define BUSPORT_INTERFACES_UUID_H

#include <string>

#include "busport/Export.h"

class BUSPORT_UUID_EXPORT UUId {
public:
    // A fresh identifier, different from every other one made in the process.
    UUId();
    // The identifier whose text is `value`, as getValue gave it here or in
    // another process. The text is taken as it is, unchecked: the identifiers
    // of other libraries may have other forms.
    explicit UUId(std::string value);
    UUId(const UUId& other);
    UUId& operator=(const UUId& other);
    // Moving hands the text over; the source is left with an empty text.
    UUId(UUId&& other) noexcept;
    UUId& operator=(UUId&& other) noexcept;
    ~UUId();

    // The identifier's text. The reference is valid until this object is
    // assigned to or destroyed.
    const std::string& getValue() const;

private:
    std::string value;
};

#endif  // BUSPORT_INTERFACES_UUID_H
