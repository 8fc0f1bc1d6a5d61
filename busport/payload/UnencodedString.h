// UnencodedString: a value class wrapping one text, taken as raw bytes.
//
// Copying copies the text; two objects never share one.
//
// Thread safety: const operations may run on several threads at once;
// assignment and destruction must not overlap any other use of the object.
#ifndef BUSPORT_PAYLOAD_UNENCODEDSTRING_H
#define BUSPORT_PAYLOAD_UNENCODEDSTRING_H

#include <string>

#include "busport/Export.h"

class BUSPORT_EXPORT UnencodedString {
public:
    // An empty text.
    UnencodedString();
    explicit UnencodedString(const std::string& text);
    UnencodedString(const UnencodedString& other);
    UnencodedString& operator=(const UnencodedString& other);
    ~UnencodedString();

    const std::string& getText() const;

private:
    std::string text;
};

#endif  // BUSPORT_PAYLOAD_UNENCODEDSTRING_H
