// Server URLs as log lines, error texts and connectedUrl() show them: the
// user information (everything after the scheme up to the last '@') never
// shows, with or without a scheme, whatever the password holds.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/detail/UrlCredentials.h"

namespace {

struct UrlCase {
    const char* url;    // as the host writes it
    const char* shown;  // withoutCredentials(url)
};

std::ostream& operator<<(std::ostream& out, const UrlCase& testCase) { return out << testCase.url; }

class UrlCredentialsTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlCredentialsTest, TheUserInformationIsCutAndTheRestKept) {
    EXPECT_EQ(busport::detail::withoutCredentials(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlCredentialsTest,
                         ::testing::Values(
                             // Without credentials: unchanged.
                             UrlCase{"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
                             UrlCase{"tls://host:4222", "tls://host:4222"}, UrlCase{"host:4222", "host:4222"},
                             UrlCase{"nats://[::1]:4222", "nats://[::1]:4222"}, UrlCase{"", ""},
                             // User and password, token alone, empty user.
                             UrlCase{"nats://alice:secret@127.0.0.1:4222", "nats://127.0.0.1:4222"},
                             UrlCase{"nats://token-secret@host:4222", "nats://host:4222"},
                             UrlCase{"nats://:secret@host:4222", "nats://host:4222"},
                             // Passwords holding '@', ':', '/' and '%': up to the last '@'.
                             UrlCase{"nats://alice:p@ss@[::1]:4222", "nats://[::1]:4222"},
                             UrlCase{"tls://alice:a:b/c%40d@host:4222", "tls://host:4222"},
                             // No scheme: from the start to the last '@'.
                             UrlCase{"alice:p@ss@host:4222", "host:4222"}));

// The client's own rebuilt URLs, as it hands them back, against the list of
// servers it knows (which carries no credentials).
TEST(UrlCredentialsShownTest, TheShownUrlCarriesNoneOfTheClientsRebuiltCredentials) {
    const std::vector<std::string> known = {"nats://127.0.0.1:4222", "nats://10.0.0.1:4222"};
    const struct {
        const char* connected;
        const char* shown;
    } cases[] = {
        {"nats://alice:p@ss-secret@127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://:pw-secret127.0.0.1:4222", "nats://127.0.0.1:4222"},  // empty user: no '@'
        {"nats://tok-secret@10.0.0.1:4222", "nats://10.0.0.1:4222"},
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://a:b@c@unknown:1", "nats://unknown:1"},
        {"nats://:pw-secret-unknown:1", "nats://(hidden)"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(busport::detail::shownServerUrl(testCase.connected, known), testCase.shown) << testCase.connected;
    }
}

}  // namespace
