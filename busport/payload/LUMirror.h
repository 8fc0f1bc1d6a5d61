// LUMirror: holds two texts, a first and a second.
//
// What the texts mean is up to the components that use it. Copies are
// independent; a class derived from LUMirror is destroyed completely through
// a pointer to LUMirror.
//
// Thread safety: const operations may run on several threads at once; the
// setters, assignment and destruction must not overlap any other use of the
// same object.
#ifndef BUSPORT_PAYLOAD_LUMIRROR_H
#define BUSPORT_PAYLOAD_LUMIRROR_H

#include <string>

#include "busport/Export.h"

class BUSPORT_EXPORT LUMirror {
public:
    // Both texts empty.
    LUMirror();
    LUMirror(const std::string& first, const std::string& second);
    LUMirror(const LUMirror& other);
    LUMirror& operator=(const LUMirror& other);
    virtual ~LUMirror();

    const std::string& getFirst() const;
    const std::string& getSecond() const;
    void setFirst(const std::string& text);
    void setSecond(const std::string& text);

    // Both texts equal.
    bool operator==(const LUMirror& other) const;
    bool operator!=(const LUMirror& other) const;

private:
    std::string first;
    std::string second;
};

#endif  // BUSPORT_PAYLOAD_LUMIRROR_H
