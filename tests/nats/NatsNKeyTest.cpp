// NKeys and credentials files from NatsOptions, against servers that this
// test configures with keys and JWTs it makes itself (tests/support/
// NKeyPair.h, NatsJwt.h): a server that knows a user by its NKey takes the
// user's seed file and refuses another user's; a server in operator mode,
// with the account preloaded in its memory resolver, takes the user's
// credentials file and refuses a revoked user's, a user's of an account it
// does not know, and a JWT paired with another user's seed. A user that may
// publish on some subjects only has its other publishes refused, logged and
// counted, and goes on working. Files that cannot be used are refused by
// path. No seed and no JWT appears in an error text or a log line.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/NKeyPair.h"
#include "tests/support/NatsJwt.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using busport_test::Attempt;
using busport_test::CapturingLogger;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::NatsJwt;
using busport_test::NatsServer;
using busport_test::NKeyPair;
using busport_test::optionsFor;
using busport_test::ScopedLogger;
using busport_test::tryConnecting;
using Kind = NKeyPair::Kind;

// No seed, no JWT and no part of either (the signature, the claims) in the
// error or a line: checked on a few slices of each secret, so that a text
// that carries it cut or wrapped is caught too.
void expectNoSecretIn(const Attempt& attempt, const std::vector<std::string>& secrets) {
    std::vector<std::string> pieces;
    for (const std::string& secret : secrets) {
        for (std::size_t at = 0; at + 16 <= secret.size(); at += secret.size() / 4 + 1) {
            pieces.push_back(secret.substr(at, 16));
        }
    }
    for (const std::string& piece : pieces) {
        EXPECT_EQ(attempt.error.find(piece), std::string::npos) << attempt.error;
        for (const std::string& line : attempt.lines) {
            EXPECT_EQ(line.find(piece), std::string::npos) << line;
        }
    }
}

// A folder of the test's own for the files it hands the client; each file
// is readable by its owner only, as a secret should be.
class SecretFiles {
public:
    SecretFiles() : directory_(busport_test::makeTemporaryDirectory("busport-nkey")) {}
    ~SecretFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    SecretFiles(const SecretFiles&) = delete;
    SecretFiles& operator=(const SecretFiles&) = delete;

    std::string write(const std::string& name, const std::string& content,
                      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write) {
        const std::string path = directory_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        std::filesystem::permissions(path, mode);
        return path;
    }
    std::string path(const std::string& name) const { return directory_ + "/" + name; }

private:
    const std::string directory_;
};

// The seed file the NATS tools write for a user.
std::string decoratedSeed(const NKeyPair& user) {
    return "-----BEGIN USER NKEY SEED-----\n" + user.seed() + "\n------END USER NKEY SEED------\n";
}

// One message from one dispatcher to another: both connections work.
void expectRoundTrip(const NatsOptions& options, const std::string& topic) {
    NatsDispatcher sender(options);
    NatsDispatcher receiver(options);
    CollectingSink sink(receiver, {topic});
    ASSERT_EQ(sender.publish(makeMessage(topic, "Hello")), 0);
    ASSERT_TRUE(sink.waitForCount(1));
}

std::string nkeyUserConfiguration(const NKeyPair& user) {
    return "authorization { users = [ { nkey: " + user.publicKey() + " } ] }";
}

TEST(NatsNKeyTest, AServerWithAnNKeyUserTakesItsSeedAndRefusesAnother) {
    const NKeyPair user = NKeyPair::generate(Kind::User);
    const NKeyPair stranger = NKeyPair::generate(Kind::User);
    NatsServer server({}, -1, nkeyUserConfiguration(user));
    SecretFiles files;

    // The bare seed and the NATS tools' file with its BEGIN and END lines.
    for (const std::string& content : {user.seed() + "\n", decoratedSeed(user)}) {
        SCOPED_TRACE(content.substr(0, 5));
        NatsOptions options = optionsFor(server);
        options.nkeySeedFile = files.write("user.nk", content);
        expectRoundTrip(options, "app://nkey");
    }

    NatsOptions strangers = optionsFor(server);
    strangers.nkeySeedFile = files.write("stranger.nk", decoratedSeed(stranger));
    const Attempt refused = tryConnecting(strangers);
    EXPECT_NE(refused.error.find("Authorization Violation"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("cannot connect to " + server.url()), std::string::npos) << refused.error;
    expectNoSecretIn(refused, {stranger.seed(), user.seed()});

    // Nor does a client without credentials.
    NatsOptions none = optionsFor(server);
    EXPECT_NE(tryConnecting(none).error.find("Authorization Violation"), std::string::npos);
}

TEST(NatsNKeyTest, SeedFilesThatCannotBeUsedAreRefusedByTheirPathAlone) {
    const NKeyPair user = NKeyPair::generate(Kind::User);
    const NKeyPair account = NKeyPair::generate(Kind::Account);
    std::string corrupted = user.seed();
    corrupted[20] = corrupted[20] == 'A' ? 'B' : 'A';
    SecretFiles files;
    struct Refused {
        const char* name;
        std::string seedFile;
        std::string credentialsFile;
        std::string expected;
    };
    const std::vector<Refused> cases = {
        {"a missing file", files.path("missing.nk"), "", "cannot read the NKey seed file " + files.path("missing.nk")},
        {"an account's seed", files.write("account.nk", decoratedSeed(account)), "",
         "the NKey seed file " + files.path("account.nk") + " holds no user seed"},
        {"a seed with a character changed", files.write("corrupted.nk", corrupted + "\n"), "",
         "the NKey seed file " + files.path("corrupted.nk") + " holds no user seed"},
        {"a JWT where the seed should be", files.write("jwt.nk", NatsJwt::userJwt(account, user)), "",
         "holds no user seed"},
        {"both files", files.write("user.nk", user.seed()), files.write("user.creds", "x"),
         "set nkeySeedFile or credentialsFile, not both"},
        // A good seed or credentials at the start of a file that goes on
        // for megabytes: the wrong file, read no further than a secret
        // file's bound.
        {"a seed file of megabytes", files.write("huge.nk", user.seed() + "\n" + std::string(3 << 20, '#')), "",
         "the NKey seed file " + files.path("huge.nk") + " is larger than"},
        {"a credentials file of megabytes", "",
         files.write("huge.creds",
                     NatsJwt::credentials(NatsJwt::userJwt(account, user), user) + std::string(3 << 20, '#')),
         "the credentials file " + files.path("huge.creds") + " is larger than"},
        // A name with a line break or a terminal escape in it shows them as
        // \xNN: it can neither split the text nor reach a terminal.
        {"a name with control bytes", files.path("line\nbreak\x1B[2J.nk"), "",
         "cannot read the NKey seed file " + files.path("line") + "\\x0Abreak\\x1B[2J.nk"},
    };
    // No server is needed: the files are refused before connecting.
    for (const Refused& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NatsOptions options;
        options.servers.push_back("nats://127.0.0.1:1");
        options.nkeySeedFile = testCase.seedFile;
        options.credentialsFile = testCase.credentialsFile;
        const Attempt refused = tryConnecting(options);
        EXPECT_NE(refused.error.find(testCase.expected), std::string::npos) << refused.error;
        EXPECT_EQ(refused.error.find_first_of("\n\x1B"), std::string::npos) << refused.error;
        expectNoSecretIn(refused, {user.seed(), account.seed(), corrupted, NatsJwt::userJwt(account, user)});
    }
}

// An operator, an account it issued, preloaded in a server's memory
// resolver, and users of that account.
struct OperatorMode {
    NKeyPair op = NKeyPair::generate(Kind::Operator);
    NKeyPair account = NKeyPair::generate(Kind::Account);
    NKeyPair user = NKeyPair::generate(Kind::User);
    NKeyPair revoked = NKeyPair::generate(Kind::User);
    NKeyPair limited = NKeyPair::generate(Kind::User);
    std::string accountJwt = NatsJwt::accountJwt(op, account, {revoked.publicKey()});

    std::string configuration() const {
        return "operator: \"" + NatsJwt::operatorJwt(op) + "\"\nresolver: MEMORY\nresolver_preload: { " +
               account.publicKey() + ": \"" + accountJwt + "\" }";
    }
};

TEST(NatsNKeyTest, AServerInOperatorModeTakesTheUsersCredentialsAndRefusesOthers) {
    const OperatorMode mode;
    NatsServer server({}, -1, mode.configuration());
    SecretFiles files;
    const std::string userJwt = NatsJwt::userJwt(mode.account, mode.user);

    NatsOptions options = optionsFor(server);
    options.credentialsFile = files.write("user.creds", NatsJwt::credentials(userJwt, mode.user));
    expectRoundTrip(options, "app://operator-mode");

    const NKeyPair foreignAccount = NKeyPair::generate(Kind::Account);
    const NKeyPair foreignUser = NKeyPair::generate(Kind::User);
    const std::string revokedJwt = NatsJwt::userJwt(mode.account, mode.revoked);
    const std::string foreignJwt = NatsJwt::userJwt(foreignAccount, foreignUser);
    struct Refused {
        const char* name;
        std::string credentials;
        std::vector<std::string> secrets;
    };
    const std::vector<Refused> cases = {
        {"a revoked user", NatsJwt::credentials(revokedJwt, mode.revoked), {revokedJwt, mode.revoked.seed()}},
        {"a user of an account the server does not know",
         NatsJwt::credentials(foreignJwt, foreignUser),
         {foreignJwt, foreignUser.seed()}},
        {"the user's JWT with another user's seed",
         NatsJwt::credentials(userJwt, mode.revoked),
         {userJwt, mode.revoked.seed()}},
    };
    for (const Refused& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NatsOptions refusedOptions = optionsFor(server);
        refusedOptions.credentialsFile = files.write("refused.creds", testCase.credentials);
        const Attempt refused = tryConnecting(refusedOptions);
        EXPECT_NE(refused.error.find("cannot connect to " + server.url()), std::string::npos) << refused.error;
        EXPECT_NE(refused.error.find("Authorization Violation"), std::string::npos) << refused.error;
        expectNoSecretIn(refused, testCase.secrets);
    }

    // Files that cannot be used are refused before connecting (a seed
    // where the JWT should be would otherwise go to the server), by path.
    struct Unusable {
        const char* name;
        std::string path;
        std::string expected;
    };
    const std::vector<Unusable> unusable = {
        {"a missing file", files.path("missing.creds"),
         "cannot read the credentials file " + files.path("missing.creds")},
        {"a file without a JWT", files.write("seed-only.creds", decoratedSeed(mode.user)),
         "the credentials file " + files.path("seed-only.creds") + " holds no user JWT"},
        {"a file without a seed",
         files.write("jwt-only.creds",
                     "-----BEGIN NATS USER JWT-----\n" + userJwt + "\n------END NATS USER JWT------\n"),
         "the credentials file " + files.path("jwt-only.creds") + " holds no user seed"},
    };
    for (const Unusable& testCase : unusable) {
        SCOPED_TRACE(testCase.name);
        NatsOptions unusableOptions = optionsFor(server);
        unusableOptions.credentialsFile = testCase.path;
        const Attempt refused = tryConnecting(unusableOptions);
        EXPECT_NE(refused.error.find(testCase.expected), std::string::npos) << refused.error;
        EXPECT_EQ(refused.error.find_first_of("\n\x1B"), std::string::npos) << refused.error;
        expectNoSecretIn(refused, {userJwt, mode.user.seed()});
    }
}

TEST(NatsNKeyTest, APublishTheUsersPermissionsRefuseIsLoggedAndCountedAndTheConnectionGoesOn) {
    const OperatorMode mode;
    NatsServer server({}, -1, mode.configuration());
    SecretFiles files;
    // Topics travel on escaped subjects: "app://allowed" is
    // "busport.t.app_3A//allowed".
    const std::string limitedJwt = NatsJwt::userJwt(mode.account, mode.limited, {"busport.t.app_3A//allowed"});
    NatsOptions limitedOptions = optionsFor(server);
    limitedOptions.credentialsFile = files.write("limited.creds", NatsJwt::credentials(limitedJwt, mode.limited));
    NatsOptions fullOptions = optionsFor(server);
    fullOptions.credentialsFile =
        files.write("user.creds", NatsJwt::credentials(NatsJwt::userJwt(mode.account, mode.user), mode.user));

    CapturingLogger logger;
    {
        const ScopedLogger scoped(&logger);
        NatsDispatcher limited(limitedOptions);
        NatsDispatcher receiver(fullOptions);
        CollectingSink allowed(receiver, {"app://allowed"});
        CollectingSink forbidden(receiver, {"app://forbidden"});

        // Refused by the server after publish has returned: counted, and
        // logged once, with the subject.
        EXPECT_EQ(limited.publish(makeMessage("app://forbidden", "Hello")), 0);
        ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return limited.permissionViolations() == 1; }));
        // The connection stays: a message allowed afterwards arrives, and
        // the refused one never did.
        ASSERT_EQ(limited.publish(makeMessage("app://allowed", "Hello")), 0);
        ASSERT_TRUE(allowed.waitForCount(1));
        EXPECT_EQ(forbidden.count(), 0U);
        EXPECT_EQ(limited.permissionViolations(), 1U);
        EXPECT_EQ(receiver.permissionViolations(), 0U);
        EXPECT_FALSE(limited.connectedUrl().empty());
    }
    std::vector<std::string> refusals;
    for (const std::string& line : logger.lines()) {
        if (line.find("refused") != std::string::npos) {
            refusals.push_back(line);
        }
    }
    ASSERT_EQ(refusals.size(), 1U) << (refusals.empty() ? "" : refusals.front());
    EXPECT_NE(refusals.front().find("busport.t.app_3A//forbidden"), std::string::npos) << refusals.front();
    expectNoSecretIn({"", logger.lines()}, {limitedJwt, mode.limited.seed(), mode.user.seed()});
}

#ifndef _WIN32
// Modes are POSIX's: a Windows file has an ACL instead, which is not checked.
bool hasLineWith(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(NatsNKeyTest, ASecretFileOthersCanReadIsUsedWithALineThatNamesItAndItsMode) {
    const NKeyPair user = NKeyPair::generate(Kind::User);
    NatsServer server({}, -1, nkeyUserConfiguration(user));
    SecretFiles files;
    using std::filesystem::perms;
    struct ModeCase {
        perms mode;
        const char* shown;  // "" when no line is due
    };
    const std::vector<ModeCase> cases = {
        {perms::owner_read | perms::owner_write, ""},
        {perms::owner_read, ""},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, "0644"},
        {perms::owner_read | perms::group_read, "0440"},
    };
    for (const ModeCase& testCase : cases) {
        SCOPED_TRACE(testCase.shown);
        NatsOptions options = optionsFor(server);
        options.nkeySeedFile = files.write("user.nk", decoratedSeed(user), testCase.mode);
        const Attempt connected = tryConnecting(options);
        EXPECT_EQ(connected.error, "");
        const bool warned = hasLineWith(connected.lines, "NKey seed file " + options.nkeySeedFile);
        EXPECT_EQ(warned, *testCase.shown != '\0');
        if (warned) {
            EXPECT_TRUE(hasLineWith(connected.lines, std::string("(mode ") + testCase.shown + ")"));
        }
        expectNoSecretIn(connected, {user.seed()});
    }
}
#endif

}  // namespace
