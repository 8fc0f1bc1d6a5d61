// What the busport-tap tests share: a server of their own, the tap run as
// a child process (the program as installed, by its path in the build), and
// this test process as another busport process, with a NatsDispatcher that
// knows one payload type the tap does not ("Blob").
//
// A tap's standard output is piped back line by line; its standard error
// goes to a log file in the server's directory, which the tests read too
// (the "watching" line that says a `sub` is subscribed, error texts).
#ifndef BUSPORT_TESTS_TAP_TAPTESTSUPPORT_H
#define BUSPORT_TESTS_TAP_TAPTESTSUPPORT_H

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/ISerializable.h"
#include "busport/nats/NatsDispatcher.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/ChildProcess.h"

namespace busport_test {

// A payload type that only this test process has a codec for.
class BlobPayload : public ISerializable {
public:
    explicit BlobPayload(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string getSerializableType() const override { return "Blob"; }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

inline NatsOptions withBlobCodec(NatsOptions options) {
    options.payloadCodecs.add(
        "Blob",
        [](const ISerializable& payload, std::string& body) {
            const auto* blob = dynamic_cast<const BlobPayload*>(&payload);
            if (blob == nullptr) {
                return false;
            }
            body = blob->bytes();
            return true;
        },
        [](std::string_view body) { return boost::make_shared<BlobPayload>(std::string(body)); });
    return options;
}

// A tap that has finished: its exit status, standard output lines and
// standard error.
struct TapResult {
    int exitStatus = -1;  // -1: it did not exit by itself in time
    std::vector<std::string> lines;
    std::string errors;
};

class TapTest : public ::testing::Test {
protected:
    // Starts busport-tap with `arguments` and --server for this test's
    // server (unless `withServer` is false).
    std::unique_ptr<ChildProcess> startTap(std::vector<std::string> arguments, bool withServer = true) {
        if (withServer) {
            arguments.push_back("--server");
            arguments.push_back(server.url());
        }
        logFile_ = server.directory() + "/tap-" + std::to_string(++taps_) + ".log";
        return std::make_unique<ChildProcess>(BUSPORT_TAP, arguments, logFile_, true);
    }

    // Starts `busport-tap sub` with `arguments` and returns once it has
    // said that it is subscribed.
    std::unique_ptr<ChildProcess> startSub(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "sub");
        std::unique_ptr<ChildProcess> tap = startTap(std::move(arguments));
        EXPECT_TRUE(becomesTrueWithin(
            kPatience, [this] { return tapErrors().find("watching busport traffic") != std::string::npos; },
            std::chrono::milliseconds(5)))
            << tapErrors();
        return tap;
    }

    // Runs busport-tap to its end (bounded by kPatience).
    TapResult runTap(std::vector<std::string> arguments, bool withServer = true) {
        std::unique_ptr<ChildProcess> tap = startTap(std::move(arguments), withServer);
        return finish(*tap);
    }

    // Reads the rest of `tap`'s output and waits for it to exit.
    TapResult finish(ChildProcess& tap) {
        TapResult result;
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline &&
               tap.readLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()))) {
            result.lines.push_back(line);
        }
        const int status = tap.waitForExit(std::chrono::seconds(5));
        result.exitStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.errors = tapErrors();
        return result;
    }

    // What the last tap started wrote to its standard error so far.
    std::string tapErrors() const {
        std::ifstream log(logFile_);
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    // Starts busport_nats_peer in `role`; it is ready when this returns.
    std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& arguments) {
        std::vector<std::string> withUrl = arguments;
        withUrl.insert(withUrl.begin() + 1, server.url());
        auto peer = std::make_unique<ChildProcess>(BUSPORT_NATS_PEER, withUrl,
                                                   server.directory() + "/peer-" + arguments.front() + ".log", true);
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << "the peer (" << arguments.front() << ") did not start";
        return peer;
    }

    NatsServer server;
    // This process, as another busport host.
    NatsDispatcher sender{withBlobCodec(optionsFor(server))};

private:
    std::string logFile_;
    int taps_ = 0;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_TAP_TAPTESTSUPPORT_H
