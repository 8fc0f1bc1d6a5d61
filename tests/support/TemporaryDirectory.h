// makeTemporaryDirectory: a new, empty directory of a test's own, under
// TMPDIR (or /tmp), whose name starts with `prefix`. The caller removes it.
//
// On Windows (under Wine) the directory is made under the same Linux path,
// reached through the drive that maps the Linux file system: the servers
// that the Linux side runs for the tests read and write it by that path.
//
// Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_TEMPORARYDIRECTORY_H
#define BUSPORT_TESTS_SUPPORT_TEMPORARYDIRECTORY_H

#include <cstdlib>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <direct.h>

#include <atomic>
#include <random>
#else
#include <unistd.h>
#endif

namespace busport_test {

inline std::string makeTemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-";
#ifdef _WIN32
    // No mkdtemp: a random name, made with _mkdir, which fails when the
    // name is taken.
    static std::atomic<unsigned> made{0};
    std::mt19937 random(std::random_device{}() + made++);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = path + std::to_string(random() % 100000000U);
        if (::_mkdir(candidate.c_str()) == 0) {
            return candidate;
        }
    }
#else
    path += "XXXXXX";
    if (::mkdtemp(&path[0]) != nullptr) {
        return path;
    }
#endif
    throw std::runtime_error("cannot make a directory under " + path);
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_TEMPORARYDIRECTORY_H
