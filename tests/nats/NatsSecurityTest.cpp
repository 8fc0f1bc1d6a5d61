// Security: user and password, token and TLS from NatsOptions. A server
// that requires credentials refuses wrong ones (the constructor throws with
// the server's reason, and no credential appears in what it says or logs);
// a TLS server with a certificate this test makes (openssl) is reached by a
// client that trusts its CA and refused by one that does not; a server that
// verifies its clients takes a client certificate from the options.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using busport_test::Attempt;
using busport_test::ChildProcess;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::tryConnecting;

const char kPassword[] = "pa55-w0rd-for-tests";
const char kToken[] = "t0ken-for-tests";

void expectNoSecretIn(const Attempt& attempt, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        EXPECT_EQ(attempt.error.find(secret), std::string::npos) << attempt.error;
        for (const std::string& line : attempt.lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

NatsOptions withPassword(const NatsServer& server) {
    NatsOptions options = optionsFor(server);
    options.user = "busport";
    options.password = kPassword;
    return options;
}

// One message from one dispatcher to the other: both connections work.
void expectRoundTrip(const NatsOptions& options) {
    NatsDispatcher sender(options);
    NatsDispatcher receiver(options);
    CollectingSink sink(receiver, {"app://secure"});
    ASSERT_EQ(sender.publish(makeMessage("app://secure", "Hello")), 0);
    ASSERT_TRUE(sink.waitForCount(1));
}

TEST(NatsSecurityTest, APasswordServerTakesTheRightPasswordAndRefusesAWrongOne) {
    NatsServer server({"--user", "busport", "--pass", kPassword});
    NatsOptions options = withPassword(server);
    expectRoundTrip(options);
    // Watches what reaches the server while wrong credentials are tried.
    NatsDispatcher watcher(options);
    CollectingSink agentEvents(watcher, {RequestTopics::AGENT_EVENT_TOPIC});

    const std::string wrong = "not-the-" + std::string(kPassword);
    options.password = wrong;
    const Attempt refused = tryConnecting(options);
    EXPECT_NE(refused.error.find("Authorization Violation"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("cannot connect to " + server.url()), std::string::npos) << refused.error;
    expectNoSecretIn(refused, {wrong, kPassword});

    // Credentials written into the URL are not shown either.
    NatsOptions inUrl;
    inUrl.servers.push_back("nats://busport:" + wrong + "@127.0.0.1:" + std::to_string(server.port()));
    const Attempt refusedUrl = tryConnecting(inUrl);
    EXPECT_NE(refusedUrl.error.find("Authorization Violation"), std::string::npos) << refusedUrl.error;
    expectNoSecretIn(refusedUrl, {wrong});

    NatsOptions none = optionsFor(server);
    EXPECT_NE(tryConnecting(none).error.find("Authorization Violation"), std::string::npos);

    // Nothing of the refused clients was delivered: a message published
    // afterwards is the first to arrive.
    NatsDispatcher sender(withPassword(server));
    ASSERT_EQ(sender.publish(makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_STARTED)), 0);
    ASSERT_TRUE(agentEvents.waitForCount(1));
    EXPECT_EQ(agentEvents.count(), 1U);
}

TEST(NatsSecurityTest, ATokenServerTakesTheRightTokenAndRefusesAWrongOne) {
    NatsServer server({"--auth", kToken});
    NatsOptions options = optionsFor(server);
    options.token = kToken;
    expectRoundTrip(options);

    options.token = "wrong-" + std::string(kToken);
    const Attempt refused = tryConnecting(options);
    EXPECT_NE(refused.error.find("Authorization Violation"), std::string::npos) << refused.error;
    expectNoSecretIn(refused, {options.token, kToken});
}

// Keys and certificates made with openssl in a directory of the test's own:
// a CA, a server certificate for 127.0.0.1 signed by it, a client
// certificate signed by it, and another CA that signed neither.
class Certificates {
public:
    Certificates() : directory_(busport_test::makeTemporaryDirectory("busport-tls")) {
        authority("ca");
        authority("other-ca");
        signedBy("ca", "server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
        signedBy("ca", "client", "extendedKeyUsage=clientAuth\n");
    }
    ~Certificates() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    std::string file(const std::string& name) const { return directory_ + "/" + name; }

private:
    void openssl(const std::vector<std::string>& arguments) {
        ChildProcess run("openssl", arguments, file("openssl.log"));
        if (run.waitForExit(kPatience) != 0) {
            throw std::runtime_error("openssl failed; see " + file("openssl.log"));
        }
    }
    // An elliptic-curve key: made in milliseconds, unlike RSA.
    std::vector<std::string> newKey(const std::string& name) {
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key")};
    }
    void authority(const std::string& name) {
        std::vector<std::string> arguments = {
            "req", "-x509", "-days", "2", "-subj", "/CN=busport test " + name, "-out", file(name + ".pem")};
        const std::vector<std::string> key = newKey(name);
        arguments.insert(arguments.end(), key.begin(), key.end());
        openssl(arguments);
    }
    void signedBy(const std::string& ca, const std::string& name, const std::string& extensions) {
        std::ofstream(file(name + ".ext")) << extensions;
        std::vector<std::string> request = {"req", "-subj", "/CN=" + name, "-out", file(name + ".csr")};
        const std::vector<std::string> key = newKey(name);
        request.insert(request.end(), key.begin(), key.end());
        openssl(request);
        openssl({"x509", "-req", "-days", "2", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey",
                 file(ca + ".key"), "-CAcreateserial", "-extfile", file(name + ".ext"), "-out", file(name + ".pem")});
    }

    std::string directory_;
};

TEST(NatsSecurityTest, ATlsServerIsReachedByAClientThatTrustsItsCaAndNoOther) {
    const Certificates certificates;
    NatsServer server(
        {"--tls", "--tlscert", certificates.file("server.pem"), "--tlskey", certificates.file("server.key")});
    NatsOptions options = optionsFor(server);
    options.tlsCaFile = certificates.file("ca.pem");
    expectRoundTrip(options);

    options.tlsCaFile = certificates.file("other-ca.pem");
    const Attempt untrusted = tryConnecting(options);
    EXPECT_NE(untrusted.error.find("cannot connect"), std::string::npos) << untrusted.error;
    EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;

    // Without TLS the server refuses the client.
    EXPECT_FALSE(tryConnecting(optionsFor(server)).error.empty());
}

TEST(NatsSecurityTest, AServerThatVerifiesClientsTakesTheCertificateFromTheOptions) {
    const Certificates certificates;
    NatsServer server({"--tlsverify", "--tlscert", certificates.file("server.pem"), "--tlskey",
                       certificates.file("server.key"), "--tlscacert", certificates.file("ca.pem")});
    NatsOptions options = optionsFor(server);
    options.tlsCaFile = certificates.file("ca.pem");
    options.tlsCertFile = certificates.file("client.pem");
    options.tlsKeyFile = certificates.file("client.key");
    expectRoundTrip(options);

    options.tlsCertFile.clear();
    options.tlsKeyFile.clear();
    EXPECT_NE(tryConnecting(options).error.find("cannot connect"), std::string::npos);

    options.tlsCertFile = certificates.file("missing.pem");
    options.tlsKeyFile = certificates.file("client.key");
    EXPECT_NE(tryConnecting(options).error.find("cannot load the TLS certificate"), std::string::npos);
}

}  // namespace
