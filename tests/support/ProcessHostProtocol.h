// ProcessHostProtocol: how the Windows tests, under Wine, ask the process
// host on the Linux side (tests/support/host/ProcessHost.cpp) to run the
// Linux programs they need: nats-server, openssl, the Linux peer.
//
// A connection stands for one Linux process. Each request and each answer
// is one line of words separated by spaces, every byte of a word other than
// a letter, a digit or one of "-._/:=,+@" written as %XX; an empty word is a
// lone "%". The first request starts the process; the connection's end
// stops it (so a test that crashes leaves nothing running).
//
//   start PIPE LOG PROGRAM ARGUMENT...  ->  ok PID | error TEXT
//   running                             ->  ok 1 | ok 0
//   stop GRACE_MS | kill                ->  ok WAIT_STATUS
//   pause | resume                      ->  ok | error TEXT
//   readline TIMEOUT_MS                 ->  ok LINE | none
//   wait TIMEOUT_MS                     ->  ok WAIT_STATUS (-1: still running)
//
// PIPE is 1 when the process's standard output is read with readline, 0
// when it goes to LOG with its standard error.
//
// Thread-safe (functions of their arguments only).
#ifndef BUSPORT_TESTS_SUPPORT_PROCESSHOSTPROTOCOL_H
#define BUSPORT_TESTS_SUPPORT_PROCESSHOSTPROTOCOL_H

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace busport_test {

class ProcessHostProtocol {
public:
    // The line (without its newline) that carries `words`.
    static std::string encode(const std::vector<std::string>& words) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string line;
        for (const std::string& word : words) {
            if (!line.empty()) {
                line += ' ';
            }
            if (word.empty()) {
                line += '%';
            }
            for (const char character : word) {
                const auto byte = static_cast<unsigned char>(character);
                if (std::isalnum(byte) != 0 || std::string("-._/:=,+@").find(character) != std::string::npos) {
                    line += character;
                } else {
                    line += '%';
                    line += kHex[byte >> 4];
                    line += kHex[byte & 0xF];
                }
            }
        }
        return line;
    }

    // The words of `line` (without its newline).
    static std::vector<std::string> decode(const std::string& line) {
        std::vector<std::string> words;
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos) {
                end = line.size();
            }
            std::string word;
            for (std::size_t i = start; i < end; ++i) {
                if (line[i] == '%' && i + 2 < end && hex(line[i + 1]) >= 0 && hex(line[i + 2]) >= 0) {
                    word += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
                    i += 2;
                } else if (line[i] != '%') {
                    word += line[i];
                }
            }
            words.push_back(word);
            start = end + 1;
        }
        return words;
    }

private:
    static int hex(char digit) {
        if (digit >= '0' && digit <= '9') {
            return digit - '0';
        }
        if (digit >= 'A' && digit <= 'F') {
            return digit - 'A' + 10;
        }
        return -1;
    }
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_PROCESSHOSTPROTOCOL_H
