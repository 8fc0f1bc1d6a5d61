// UUId: a process-unique identifier, held as its text: for a fresh one the
// canonical 36-character form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
//
// Every default construction makes a fresh random identifier; one that
// travelled as text (to another process, say) is rebuilt from that text. A
// fresh identifier is drawn when it is first needed, at the first getValue()
// or copy, and its text is written at the first getValue(): most messages
// never look at their own identifiers, and an identifier that is never
// looked at costs neither random bytes nor memory. A fresh identifier keeps
// its 16 random bytes beside the text, so a copy of it copies those bytes and
// writes the (same) text only when it is read itself; a copy of a rebuilt one
// copies the text. The random bytes come from the operating system in
// batches kept one per thread, so making an identifier costs no generator
// set-up and needs no lock.
//
// Exceptions: getValue() may throw what drawing and writing throw
// (boost::uuids::entropy_error, std::bad_alloc), copying a fresh identifier
// what drawing throws, copying a rebuilt one std::bad_alloc; the identifier
// is then left as it was and a later call tries again.
//
// Thread safety: distinct objects may be used on different threads freely; one
// object may be read (getValue, copied from) from several threads at once
// while nobody assigns to it or moves from it: the first read draws the
// identifier once and the others wait for it.
#ifndef BUSPORT_INTERFACES_UUID_H
#define BUSPORT_INTERFACES_UUID_H

#include <atomic>
#include <string>

#include "busport/Export.h"

class BUSPORT_UUID_EXPORT UUId {
public:
    // A fresh identifier, different from every other one made in the process.
    UUId();
    // The identifier whose text is `text`, as getValue gave it here or in
    // another process. The text is taken as it is, unchecked: the identifiers
    // of other libraries may have other forms.
    explicit UUId(std::string text);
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
    // Draws a fresh identifier's bytes unless there are bytes or a text
    // already; returns whether there are bytes (a rebuilt identifier has
    // only its text). REQUIRES (for the plain reads that follow): nobody
    // assigns to this object meanwhile.
    bool draw() const;

    // The text, once written; empty until then. A fresh identifier writes it
    // from `bytes` at the first getValue().
    mutable std::string value;
    // A fresh identifier's random bytes, once drawn.
    mutable unsigned char bytes[16] = {};
    // Which of the two are there, and whether a thread is making one (the
    // states are listed in UUId.cpp).
    mutable std::atomic<unsigned char> state;
};

#endif  // BUSPORT_INTERFACES_UUID_H
