// UUId: a process-unique identifier, held as its text: for a fresh one the
// canonical 36-character form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
//
// Every default construction makes a fresh random identifier; one that
// travelled as text (to another process, say) is rebuilt from that text. A
// fresh identifier's text is drawn when it is first needed, at the first
// getValue() or copy: most messages never look at their own identifiers, and
// an identifier that is never looked at costs neither random bytes nor
// memory. The random bytes come from the operating system in batches kept one
// per thread, so making an identifier costs no generator set-up and needs no
// lock. Copies copy the text (drawing it first, so that a copy and its
// original are the same identifier).
//
// Exceptions: getValue() and copying may throw what drawing throws
// (std::bad_alloc, boost::uuids::entropy_error); the identifier is then left
// undrawn and a later call tries again.
//
// Thread safety: distinct objects may be used on different threads freely; one
// object may be read (getValue, copied from) from several threads at once
// while nobody assigns to it or moves from it: the first read draws the text
// once and the others wait for it.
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
    enum State : unsigned char { kUndrawn, kDrawing, kDrawn };

    // Draws the text unless it is there. REQUIRES (for the plain read of
    // `value` that follows): nobody assigns to this object meanwhile.
    void draw() const;

    // Set once, by the first draw; empty while undrawn.
    mutable std::string value;
    mutable std::atomic<unsigned char> state;
};

#endif  // BUSPORT_INTERFACES_UUID_H
