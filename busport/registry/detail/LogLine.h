// The form of the library's log lines: "<file>[<line>] -> <message>".
//
// Internal to the library. <file> is the source path as the compiler
// recorded it, cut after its last backslash (only a backslash counts, so a
// path without one is used whole). The build makes the compiler record bare
// file names for the files that log, which keeps build paths out of the
// binary too.
#ifndef BUSPORT_REGISTRY_DETAIL_LOGLINE_H
#define BUSPORT_REGISTRY_DETAIL_LOGLINE_H

#include <string>
#include <string_view>

namespace busport {
namespace detail {

inline std::string_view sourceFileName(std::string_view recordedPath) noexcept {
    const std::size_t lastBackslash = recordedPath.rfind('\\');
    return lastBackslash == std::string_view::npos ? recordedPath : recordedPath.substr(lastBackslash + 1);
}

inline std::string formatLogLine(std::string_view recordedPath, int line, std::string_view message) {
    std::string text(sourceFileName(recordedPath));
    text += '[';
    text += std::to_string(line);
    text += "] -> ";
    text += message;
    return text;
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_LOGLINE_H
