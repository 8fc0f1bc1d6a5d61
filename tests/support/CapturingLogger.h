// CapturingLogger: a logger for tests that keeps every line it is given
// (ScopedLogger installs it for a scope). Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_CAPTURINGLOGGER_H
#define BUSPORT_TESTS_SUPPORT_CAPTURINGLOGGER_H

#include <mutex>
#include <string>
#include <vector>

#include "busport/interfaces/Logger.h"

namespace busport_test {

class CapturingLogger : public Logger {
public:
    void logError(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_CAPTURINGLOGGER_H
