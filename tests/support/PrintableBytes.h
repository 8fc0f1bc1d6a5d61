// printableBytes: a text as printable ASCII, every other byte (and the
// backslash) as \xNN, for parameters printed into test names and logs.
//
// Test cases hold texts with bytes such as 0x80, 0xFF and NUL; printed raw
// they would make ctest's names and CI logs binary. Thread-safe (pure).
#ifndef BUSPORT_TESTS_SUPPORT_PRINTABLEBYTES_H
#define BUSPORT_TESTS_SUPPORT_PRINTABLEBYTES_H

#include <string>

namespace busport_test {

inline std::string printableBytes(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += kDigits[byte >> 4U];
            shown += kDigits[byte & 0xFU];
        }
    }
    return shown;
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_PRINTABLEBYTES_H
