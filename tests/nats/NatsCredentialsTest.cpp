// Credentials written into server URLs stay out of everything a host can
// see: connectedUrl(), every log line (the "reconnected to" line after a
// server restart among them) and every exception text. Passwords that hold
// '@', ':', '/' or a percent sign, an empty user, a token alone, no
// credentials and an IPv6 host go to real servers that accept or refuse
// them.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "busport/nats/NatsDispatcher.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::kPatience;
using busport_test::NatsServer;
using busport_test::ScopedLogger;

struct ServerCase {
    const char* name;
    std::vector<std::string> serverArguments;
    // The URL the host writes, with "PORT" where the server's port goes.
    std::string url;
    std::vector<std::string> secrets;
};

// A '%' of a password as a URL carries it. The NATS client 3.4.1 takes the
// user information as written; 3.10.1 (the Windows build's) percent-decodes
// it, so there a '%' is written "%25". The versions in between are not
// tried here.
constexpr const char* kUrlPercent = NATS_VERSION_NUMBER > 0x030401 ? "%25" : "%";

std::string withPort(std::string url, int port) {
    const std::size_t at = url.find("PORT");
    return url.replace(at, 4, std::to_string(port));
}

bool hasLineWith(const CapturingLogger& logger, const std::string& text) {
    for (const std::string& line : logger.lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void expectNoSecretIn(const std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

void expectNoSecretLogged(const CapturingLogger& logger, const std::vector<std::string>& secrets) {
    for (const std::string& line : logger.lines()) {
        expectNoSecretIn(line, secrets);
    }
}

NatsOptions optionsWithUrl(const std::string& url) {
    NatsOptions options;
    options.servers.push_back(url);
    options.reconnectWaitMilliseconds = 20;
    return options;
}

const std::vector<ServerCase>& acceptedCases() {
    static const std::vector<ServerCase> cases = {
        {"a password with @",
         {"--user", "alice", "--pass", "p@ss-secret-1"},
         "nats://alice:p@ss-secret-1@127.0.0.1:PORT",
         {"p@ss-secret-1", "ss-secret-1"}},
        {"a password with @ : / and %",
         {"--user", "alice", "--pass", "c0:l/n@m%40-secret-5"},
         std::string("nats://alice:c0:l/n@m") + kUrlPercent + "40-secret-5@127.0.0.1:PORT",
         {"c0:l/n", "m%40-secret-5", "secret-5"}},
        // A server given an empty user checks nothing; the client still sends
        // the password and rebuilds the URL around it.
        {"an empty user",
         {"--user", "", "--pass", "pw-secret-2"},
         "nats://:pw-secret-2@127.0.0.1:PORT",
         {"pw-secret-2", "secret-2"}},
        {"a token alone", {"--auth", "tok-secret-3"}, "nats://tok-secret-3@127.0.0.1:PORT", {"tok-secret-3"}},
        {"no credentials", {}, "nats://127.0.0.1:PORT", {"@"}},
        {"no scheme",
         {"--user", "alice", "--pass", "p@ss-secret-8"},
         "alice:p@ss-secret-8@127.0.0.1:PORT",
         {"ss-secret-8"}},
    };
    return cases;
}

TEST(NatsCredentialsTest, AcceptedUrlsShowNoCredentialsBeforeOrAfterAReconnect) {
    for (const ServerCase& testCase : acceptedCases()) {
        SCOPED_TRACE(testCase.name);
        NatsServer server(testCase.serverArguments);
        const std::string shown = "nats://127.0.0.1:" + std::to_string(server.port());
        CapturingLogger logger;
        {
            const ScopedLogger scoped(&logger);
            NatsDispatcher dispatcher(optionsWithUrl(withPort(testCase.url, server.port())));
            EXPECT_EQ(dispatcher.connectedUrl(), shown);

            server.restart();
            ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] {
                return hasLineWith(logger, "reconnected to") && !dispatcher.connectedUrl().empty();
            })) << server.logTail();
            EXPECT_TRUE(hasLineWith(logger, "reconnected to " + shown));
            EXPECT_EQ(dispatcher.connectedUrl(), shown);
        }
        expectNoSecretLogged(logger, testCase.secrets);
    }
}

TEST(NatsCredentialsTest, RefusedUrlsShowNoCredentialsInTheErrorOrTheLog) {
    NatsServer passwords({"--user", "alice", "--pass", "p@ss-secret-1"});
    NatsServer token({"--auth", "tok-secret-3"});
    struct RefusedCase {
        const char* name;
        std::string url;
        std::string shown;  // how the error text names the server
        std::vector<std::string> secrets;
    };
    const std::string port = std::to_string(passwords.port());
    const std::vector<RefusedCase> cases = {
        {"a wrong password with @",
         "nats://alice:wrong-p@ss-secret-7@127.0.0.1:" + port,
         "nats://127.0.0.1:" + port,
         {"wrong-p", "ss-secret-7"}},
        {"a wrong password with : / and %",
         "nats://alice:wr:o/n@g%40-secret-9@127.0.0.1:" + port,
         "nats://127.0.0.1:" + port,
         {"wr:o/n", "g%40-secret-9", "secret-9"}},
        {"an empty user and a wrong password",
         "nats://:pw-secret-wrong@127.0.0.1:" + port,
         "nats://127.0.0.1:" + port,
         {"pw-secret-wrong", "secret-wrong"}},
        {"a wrong token",
         "nats://tok-wrong-secret@127.0.0.1:" + std::to_string(token.port()),
         "nats://127.0.0.1:" + std::to_string(token.port()),
         {"tok-wrong-secret"}},
        {"an IPv6 host nobody listens on",
         "nats://alice:p@ss-secret-6@[::1]:" + port,
         "nats://[::1]:" + port,
         {"ss-secret-6"}},
    };
    for (const RefusedCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CapturingLogger logger;
        std::string error;
        {
            const ScopedLogger scoped(&logger);
            NatsOptions options = optionsWithUrl(testCase.url);
            options.connectTimeoutMilliseconds = 500;
            try {
                NatsDispatcher dispatcher(options);
            } catch (const std::runtime_error& thrown) {
                error = thrown.what();
            }
        }
        EXPECT_NE(error.find("cannot connect to " + testCase.shown + ":"), std::string::npos) << error;
        expectNoSecretIn(error, testCase.secrets);
        expectNoSecretLogged(logger, testCase.secrets);
    }
}

}  // namespace
