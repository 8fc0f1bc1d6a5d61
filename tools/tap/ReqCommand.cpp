/*
 * Sends one request and blocks until it is answered or given up. The arguments are checked first,
 * then the dispatcher is connected and installed, and the wait runs on a local io_context whose
 * handler leaves the answer in `reply`. That answer is wrapped in a SeenMessage for the shared
 * printer. Results go to standard output and failures to standard error.
 */
#include "tools/tap/ReqCommand.h"

#include <cstdio>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/request/AsyncRequest.h"
#include "busport/request/RequestTopics.h"
#include "tools/tap/DurationText.h"
#include "tools/tap/MessagePrinter.h"

namespace busport_tap {

ReqCommand::ReqCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command = tap.add_subcommand("req", "Send a request and print its reply");
    message_.addTo(*command);
    command->add_option("--timeout", timeout_, "how long to wait for the reply (500ms, 2s)")->capture_default_str();
    command->add_flag("--json", json_, "print the reply as a JSON object");
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

int ReqCommand::run() {
    // The original text stays in timeout_, so messages can repeat what the user typed.
    const std::optional<std::chrono::milliseconds> timeout = DurationText::parse(timeout_);
    if (!timeout) {
        std::fprintf(stderr, "busport-tap: --timeout takes a duration such as 500ms or 2s, not '%s'\n",
                     timeout_.c_str());
        return 1;
    }
    // The reply topic is made from a new UUId for this request.
    const boost::shared_ptr<LocalMessage> request =
        message_.make(RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue());
    if (!request) {
        return 1;
    }
    const std::unique_ptr<NatsDispatcher> dispatcher = connection_.connectDispatcher("busport-tap req");
    if (!dispatcher) {
        return kConnectionFailed;
    }
    // Must precede asyncSendAndWait(), which is given no dispatcher and uses the one installed for
    // the process.
    dispatcher->install();

    boost::asio::io_context context;
    boost::shared_ptr<LocalMessage> reply;
    asyncSendAndWait(context.get_executor(), request, *timeout,
                     [&reply](BusportStatus status, boost::shared_ptr<LocalMessage> answer) {
                         if (status == STATUS_OK) {
                             reply = std::move(answer);
                         }
                     });
    // Returns when the context has no work left. The handler writes to `reply` by reference, so
    // that variable has to live until then; if it is still null, the request did not succeed.
    context.run();
    if (!reply) {
        std::fprintf(stderr, "busport-tap: no reply to %s within %s\n",
                     MessagePrinter::shownText(message_.topic()).c_str(), timeout_.c_str());
        return 1;
    }
    SeenMessage seen;
    seen.time = std::chrono::system_clock::now();
    // With the message set, the printer does not look at the fields for malformed input, so they
    // are left alone.
    seen.message = reply;
    seen.isReply = true;
    seen.requestTopic = message_.topic();
    const std::string line = MessagePrinter(json_).format(seen);
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace busport_tap
