// LineBuffer: what a test helper has read from a pipe or a socket, handed
// out a line at a time (a child's standard output, a process host's
// answers). waitForLine reads such lines until an expected one comes.
//
// Thread safety: one object is used by one thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_LINEBUFFER_H
#define BUSPORT_TESTS_SUPPORT_LINEBUFFER_H

#include <chrono>
#include <cstddef>
#include <string>

namespace busport_test {

class LineBuffer {
public:
    void append(const char* bytes, std::size_t count) { bytes_.append(bytes, count); }

    // The next whole line, without its line ending ("\n" or "\r\n"); false
    // when no whole line has come in yet.
    bool take(std::string& line) {
        const std::size_t newline = bytes_.find('\n');
        if (newline == std::string::npos) {
            return false;
        }
        line = bytes_.substr(0, newline > 0 && bytes_[newline - 1] == '\r' ? newline - 1 : newline);
        bytes_.erase(0, newline + 1);
        return true;
    }

    // Reads lines from `source` (with readLine(std::string&, timeout))
    // until one equals `expected`; false at the end or after `timeout`.
    template <typename Source>
    static bool waitForLine(Source& source, const std::string& expected, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (source.readLine(
            line, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            if (line == expected) {
                return true;
            }
        }
        return false;
    }

private:
    std::string bytes_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_LINEBUFFER_H
