// ScopedLogger: installs a logger as the process-wide default for its
// lifetime and puts the previous one back at its end. The logger must
// outlive it, and every table made meanwhile that may still log; one thread
// makes and ends it.
#ifndef BUSPORT_TESTS_SUPPORT_SCOPEDLOGGER_H
#define BUSPORT_TESTS_SUPPORT_SCOPEDLOGGER_H

#include "busport/interfaces/Logger.h"

namespace busport_test {

class ScopedLogger {
public:
    explicit ScopedLogger(Logger* logger) : previous_(Logger::setDefaultInstance(logger)) {}
    ~ScopedLogger() { Logger::setDefaultInstance(previous_); }
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;

private:
    Logger* previous_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_SCOPEDLOGGER_H
