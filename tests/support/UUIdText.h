// isRandomUUIdText: whether a text is what UUId makes, the canonical text of
// a random identifier: 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122
// variant. Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_UUIDTEXT_H
#define BUSPORT_TESTS_SUPPORT_UUIDTEXT_H

#include <regex>
#include <string>

namespace busport_test {

inline bool isRandomUUIdText(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_UUIDTEXT_H
