// Logger: the process-wide line logger.
//
// The built-in logger writes each line, followed by a newline, to standard
// error. Tests and hosts install their own logger with setDefaultInstance; the
// library never deletes a logger, so the caller keeps ownership of what it
// installs and must keep it alive while anyone may still log through it
// (a ChannelRegistration keeps the logger it found at its construction).
//
// Thread safety: getDefaultInstance, setDefaultInstance and the built-in
// logError may be called from any thread at any time.
#ifndef BUSPORT_INTERFACES_LOGGER_H
#define BUSPORT_INTERFACES_LOGGER_H

#include <string>

#include "busport/Export.h"

class BUSPORT_LOGGING_EXPORT Logger {
public:
    Logger();
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one complete line; the built-in logger adds the newline.
    virtual void logError(const std::string& line);

    // The process-wide logger: the one installed last, or the built-in one.
    static Logger* getDefaultInstance();
    // Makes `logger` the process-wide logger and returns the previous one;
    // null restores the built-in logger. Ownership stays with the caller.
    static Logger* setDefaultInstance(Logger* logger);
};

#endif  // BUSPORT_INTERFACES_LOGGER_H
