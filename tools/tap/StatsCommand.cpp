/*
 * Asks the running dispatchers for their counters and prints the answers as a table. run()
 * subscribes to a private inbox, publishes one request naming that inbox as the reply subject, and
 * gathers answers until the wait is over. The answers are sorted and handed to table(), which does
 * no input or output itself. The table goes to standard output and complaints to standard error,
 * so the output can be piped.
 */
#include "tools/tap/StatsCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <nats/nats.h>

#include "busport/nats/detail/NatsClient.h"
#include "tools/tap/DurationText.h"
#include "tools/tap/MessagePrinter.h"
#include "tools/tap/TapConnection.h"

namespace busport_tap {
namespace {

// Shows two units at most, dropping what is smaller: 125 seconds give 2m05s and 3725 give 1h02m.
// Hours are not turned into days, so 90000 seconds give 25h00m.
std::string uptimeText(std::chrono::milliseconds uptime) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(uptime.count()) / 1000);
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds / 60 % 60);
    }
    return text;
}

// Lets unique_ptr destroy the inbox on each way out of run().
struct InboxDeleter {
    void operator()(natsInbox* inbox) const noexcept { natsInbox_Destroy(inbox); }
};

}  // namespace

StatsCommand::StatsCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command =
        tap.add_subcommand("stats", "List every running dispatcher on the account with its counters");
    command->add_option("--wait", wait_, "how long to wait for answers (500ms, 2s)")->capture_default_str();
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

std::string StatsCommand::table(const std::vector<busport::detail::StatisticsAnswer>& answers) {
    std::vector<std::vector<std::string>> rows;
    // The header is an ordinary row, so column widths allow for it too. Its order and number of
    // cells must match the rows pushed below: widths are sized from this row, and a longer one
    // would index past their end.
    rows.push_back({"NAME", "SERVER", "UPTIME", "PUBLISHED", "REFUSED", "RECEIVED", "DROPPED", "RECONNECTS",
                    "BYTES_OUT", "BYTES_IN", "SUBS", "ROUTES", "WAITING"});
    for (const busport::detail::StatisticsAnswer& answer : answers) {
        const NatsStatistics& counters = answer.counters;
        rows.push_back({MessagePrinter::shownText(answer.name), MessagePrinter::shownText(answer.url),
                        uptimeText(answer.uptime), std::to_string(counters.published),
                        std::to_string(counters.publishRefused), std::to_string(counters.received),
                        std::to_string(counters.dropped), std::to_string(counters.reconnects),
                        std::to_string(counters.bytesOut), std::to_string(counters.bytesIn),
                        std::to_string(counters.subscriptions), std::to_string(counters.replyRoutes),
                        std::to_string(counters.requestsWaiting)});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            // Widths count bytes, which equal screen columns here because shownText() gives
            // printable ASCII.
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    // Names and servers to the left, numbers to the right.
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            // The subtraction cannot wrap, as the width is the largest size in its column. Under
            // PUBLISHED, nine wide, "42" gets seven spaces in front.
            const std::string padding(widths[column] - row[column].size(), ' ');
            line += column == 0 ? "" : "  ";
            line += column < 2 ? row[column] + (column + 1 < row.size() ? padding : "") : padding + row[column];
        }
        table += line + "\n";
    }
    return table;
}

int StatsCommand::run() {
    // Checked before connecting, so a mistyped duration fails at once.
    const std::optional<std::chrono::milliseconds> wait = DurationText::parse(wait_);
    if (!wait) {
        std::fprintf(stderr, "busport-tap: --wait takes a duration such as 500ms or 2s, not '%s'\n", wait_.c_str());
        return 1;
    }
    // Uses the tap's own connection and not a dispatcher, because the calls below need the client
    // library's connection handle.
    const std::unique_ptr<TapConnection> tap = connection_.connectTap("busport-tap stats");
    if (!tap) {
        return kConnectionFailed;
    }
    natsInbox* made = nullptr;
    busport::detail::requireClient(natsInbox_Create(&made), "cannot make an inbox");
    const std::unique_ptr<natsInbox, InboxDeleter> inbox(made);
    natsSubscription* subscribed = nullptr;
    // Subscribing comes before the request; an answer sent before the subscription existed would
    // be lost.
    natsStatus status = natsConnection_SubscribeSync(&subscribed, tap->connection(), inbox.get());
    // Declared after the connection and the inbox, so it is destroyed before both of them.
    const busport::detail::SubscriptionHandle subscription(subscribed);
    // Each step runs only if the one before succeeded, so `status` keeps the first failure for the
    // message below.
    if (status == NATS_OK) {
        status = natsConnection_PublishRequest(tap->connection(), busport::detail::kStatisticsSubject, inbox.get(),
                                               nullptr, 0);
    }
    if (status == NATS_OK) {
        // Waits up to five seconds for the server to confirm it has processed what was sent, so
        // that time is not taken out of the user's wait.
        status = natsConnection_FlushTimeout(tap->connection(), 5000);
    }
    if (status != NATS_OK) {
        std::fprintf(stderr, "busport-tap: cannot ask for statistics: %s\n",
                     busport::detail::clientError(status).c_str());
        return 1;
    }

    std::vector<busport::detail::StatisticsAnswer> answers;
    int undecodable = 0;
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + *wait;
    // How many dispatchers will answer is unknown, so the loop has no early end on success and
    // normally lasts the full wait. Each turn waits only for what is left: with 500ms and 120
    // gone, at most 380.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as none.
        if (left.count() <= 0) {
            break;
        }
        natsMsg* message = nullptr;
        if (natsSubscription_NextMsg(&message, subscription.get(), left.count()) != NATS_OK) {
            break;  // the time is up (or the connection is gone)
        }
        const int size = natsMsg_GetDataLength(message);
        // Decoding must finish before natsMsg_Destroy(), because the data pointer belongs to the
        // message. The size test keeps a negative int from becoming a huge size_t.
        std::optional<busport::detail::StatisticsAnswer> answer = busport::detail::decodeStatisticsAnswer(
            natsMsg_GetData(message), size > 0 ? static_cast<std::size_t>(size) : 0);
        natsMsg_Destroy(message);
        if (answer) {
            answers.push_back(std::move(*answer));
        } else {
            // An unreadable answer is counted and the loop goes on, so one bad reply does not hide
            // the others.
            ++undecodable;
        }
    }
    // Answers arrive in no fixed order; sorting by name and then by server makes repeated runs
    // comparable.
    std::sort(answers.begin(), answers.end(), [](const auto& left, const auto& right) {
        return left.name != right.name ? left.name < right.name : left.url < right.url;
    });
    if (undecodable > 0) {
        std::fprintf(stderr, "busport-tap: %d answer(s) could not be read\n", undecodable);
    }
    if (answers.empty()) {
        std::fprintf(stderr, "busport-tap: no dispatcher answered within %s\n", wait_.c_str());
        return 1;
    }
    const std::string text = table(answers);
    std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace busport_tap
