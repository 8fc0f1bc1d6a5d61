// The NKey text forms, and the test key pairs built on them, against the
// key pairs that NATS publishes in its documentation and libraries: each
// seed gives its public key, and encodes back to itself. Texts that are not
// keys of the kind asked for are refused: another kind, a changed
// character, a wrong length, characters outside the alphabet.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/detail/NKeyEncoding.h"
#include "tests/support/NKeyPair.h"

namespace {

using busport::detail::NKeyBytes;
using busport::detail::NKeyKind;
using busport_test::NKeyPair;

struct Vector {
    const char* source;
    NKeyKind kind;
    const char* seed;
    const char* publicKey;
};

const std::vector<Vector>& publishedVectors() {
    static const std::vector<Vector> vectors = {
        {"docs.nats.io, NKey authentication", NKeyKind::User,
         "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY",
         "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4"},
        {"the NATS Rust client's NKey test", NKeyKind::User,
         "SUANQDPB2RUOE4ETUA26CNX7FUKE5ZZKFCQIIW63OX225F2CO7UEXTM7ZY",
         "UAMMBNV2EYR65NYZZ7IAK5SIR5ODNTTERJOBOF4KJLMWI45YOXOSWULM"},
        {"nkeys.net, README", NKeyKind::Operator, "SOAELH6NJCEK4HST5644G4HK7TOAFZGRRJHNM4EUKUY7PPNDLIKO5IH4JM",
         "ODPWIBQJVIQ42462QAFI2RKJC4RZHCQSIVPRDDHWFCJAP52NRZK6Z2YC"},
    };
    return vectors;
}

TEST(NKeyPairTest, PublishedSeedsGiveTheirPublicKeysAndEncodeBackToThemselves) {
    for (const Vector& vector : publishedVectors()) {
        SCOPED_TRACE(vector.source);
        const NKeyPair pair = NKeyPair::fromSeed(vector.seed, vector.kind);
        EXPECT_EQ(pair.publicKey(), vector.publicKey);
        EXPECT_EQ(pair.seed(), vector.seed);
        NKeyBytes key{};
        EXPECT_TRUE(busport::detail::decodePublicKey(vector.publicKey, vector.kind, key));
        EXPECT_EQ(busport::detail::encodePublicKey(vector.kind, key), vector.publicKey);
    }
}

TEST(NKeyPairTest, GeneratedPairsHaveTheirKindsLettersAndSignVerifiably) {
    const std::vector<std::pair<NKeyKind, std::string>> kinds = {
        {NKeyKind::User, "U"}, {NKeyKind::Account, "A"}, {NKeyKind::Operator, "O"}, {NKeyKind::Server, "N"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.second);
        const NKeyPair pair = NKeyPair::generate(kind.first);
        EXPECT_EQ(pair.publicKey().size(), 56U);
        EXPECT_EQ(pair.seed().size(), 58U);
        EXPECT_EQ(pair.publicKey().substr(0, 1), kind.second);
        EXPECT_EQ(pair.seed().substr(0, 2), "S" + kind.second);
        // The pair rebuilt from its seed's text is the same pair: its
        // signature of the same bytes is the same (Ed25519 is
        // deterministic), and another pair's is not.
        EXPECT_EQ(NKeyPair::fromSeed(pair.seed(), kind.first).sign("nonce"), pair.sign("nonce"));
        EXPECT_NE(NKeyPair::generate(kind.first).sign("nonce"), pair.sign("nonce"));
    }
}

TEST(NKeyPairTest, TextsThatAreNotKeysOfTheKindAskedForAreRefused) {
    const std::string seed = publishedVectors()[0].seed;
    const std::string publicKey = publishedVectors()[0].publicKey;
    std::string changed = seed;
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    std::string changedKey = publicKey;
    changedKey[20] = changedKey[20] == 'A' ? 'B' : 'A';
    struct Refused {
        const char* name;
        std::string text;
        NKeyKind kind;
        bool isSeed;
    };
    const std::vector<Refused> cases = {
        {"a user seed taken for an account's", seed, NKeyKind::Account, true},
        {"a public key taken for a seed", publicKey, NKeyKind::User, true},
        {"a seed taken for a public key", seed, NKeyKind::User, false},
        {"a user key taken for an operator's", publicKey, NKeyKind::Operator, false},
        {"a seed with one character changed", changed, NKeyKind::User, true},
        {"a public key with one character changed", changedKey, NKeyKind::User, false},
        {"a seed cut short", seed.substr(0, 57), NKeyKind::User, true},
        {"a seed one character longer", seed + "A", NKeyKind::User, true},
        {"lower case", "suacssl3uahudxkfsnvuzrf5uhpmwz6bfdtj7m6usdxiednppqyyycu3vy", NKeyKind::User, true},
        {"padding", seed + "======", NKeyKind::User, true},
        {"empty", "", NKeyKind::User, true},
    };
    for (const Refused& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NKeyBytes bytes{};
        bytes.fill(0x5A);
        const bool decoded = testCase.isSeed ? busport::detail::decodeSeed(testCase.text, testCase.kind, bytes)
                                             : busport::detail::decodePublicKey(testCase.text, testCase.kind, bytes);
        EXPECT_FALSE(decoded);
        EXPECT_EQ(bytes[0], 0x5A);  // left untouched
    }
}

}  // namespace
