#include "busport/interfaces/Logger.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<Logger*> installedLogger{nullptr};

Logger* builtInLogger() {
    // Never deleted: tables destroyed during process exit may still hold it.
    static Logger* const logger = new Logger();
    return logger;
}

}  // namespace

Logger::Logger() = default;

Logger::~Logger() = default;

void Logger::logError(const std::string& line) {
    // One write per line, so that lines from different threads do not mix.
    std::string withNewline;
    withNewline.reserve(line.size() + 1);
    withNewline.append(line).push_back('\n');
    std::fwrite(withNewline.data(), 1, withNewline.size(), stderr);
    std::fflush(stderr);
}

Logger* Logger::getDefaultInstance() {
    Logger* installed = installedLogger.load(std::memory_order_acquire);
    return installed != nullptr ? installed : builtInLogger();
}

Logger* Logger::setDefaultInstance(Logger* logger) {
    Logger* previous = installedLogger.exchange(logger, std::memory_order_acq_rel);
    return previous != nullptr ? previous : builtInLogger();
}
