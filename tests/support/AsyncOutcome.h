// AsyncOutcome: what an asynchronous request's completion handler was
// called with, and how often and when; recordInto(outcome) is such a
// handler. One thread (the io_context's) writes it; read it once run()
// has returned.
#ifndef BUSPORT_TESTS_SUPPORT_ASYNCOUTCOME_H
#define BUSPORT_TESTS_SUPPORT_ASYNCOUTCOME_H

#include <chrono>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "busport/adapter/BusportStatus.h"
#include "busport/interfaces/LocalMessage.h"

namespace busport_test {

struct AsyncOutcome {
    int calls = 0;
    BusportStatus status = STATUS_OK;
    boost::shared_ptr<LocalMessage> reply;
    std::chrono::steady_clock::time_point when;
};

// A completion handler that records into `outcome`, which must outlive it.
inline auto recordInto(AsyncOutcome& outcome) {
    return [&outcome](BusportStatus status, boost::shared_ptr<LocalMessage> reply) {
        ++outcome.calls;
        outcome.status = status;
        outcome.reply = std::move(reply);
        outcome.when = std::chrono::steady_clock::now();
    };
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_ASYNCOUTCOME_H
