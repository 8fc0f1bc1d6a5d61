// NatsJwt: the JWTs of NATS's operator mode, issued by a test for the
// operator, account and user it configures a server with, and the
// credentials file of a user.
//
// A JWT is base64url (no padding) of the header {"typ":"JWT",
// "alg":"ed25519-nkey"}, a dot, the same of the claims, a dot, and the same
// of the issuer's Ed25519 signature of the two parts before it. The claims
// name the issuer ("iss") and the subject ("sub") by their public keys; an
// operator issues its own, an operator issues an account's, and an account
// issues its users'. Limits are -1 throughout (none): a claim without them
// would allow nothing.
//
// Thread safety: functions of their arguments.
#ifndef BUSPORT_TESTS_SUPPORT_NATSJWT_H
#define BUSPORT_TESTS_SUPPORT_NATSJWT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/NKeyPair.h"

namespace busport_test {

class NatsJwt {
public:
    static std::string base64Url(std::string_view bytes) {
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string text;
        unsigned buffer = 0;
        int bits = 0;
        for (const char byte : bytes) {
            buffer = (buffer << 8) | static_cast<unsigned char>(byte);
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                text += kAlphabet[(buffer >> bits) & 63];
            }
        }
        if (bits > 0) {
            text += kAlphabet[(buffer << (6 - bits)) & 63];
        }
        return text;
    }

    // `claims` (a JSON object's members, without braces) completed with the
    // identifier, time, issuer, name and subject, and signed by `issuer`.
    static std::string signedClaims(const NKeyPair& issuer, const std::string& subject, const std::string& name,
                                    const std::string& nats, std::int64_t issuedAt = now()) {
        const std::string claims = "{\"jti\":\"" + name + "-" + std::to_string(issuedAt) +
                                   "\",\"iat\":" + std::to_string(issuedAt) + ",\"iss\":\"" + issuer.publicKey() +
                                   "\",\"name\":\"" + name + "\",\"sub\":\"" + subject + "\",\"nats\":{" + nats + "}}";
        const std::string signedPart =
            base64Url("{\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}") + "." + base64Url(claims);
        return signedPart + "." + base64Url(issuer.sign(signedPart));
    }

    static std::string operatorJwt(const NKeyPair& op) {
        return signedClaims(op, op.publicKey(), "busport-operator", "\"type\":\"operator\",\"version\":2");
    }

    // The account `account`, issued by `op`; the users in `revoked` may not
    // connect with a JWT issued before `revokedAt` or at it.
    static std::string accountJwt(const NKeyPair& op, const NKeyPair& account,
                                  const std::vector<std::string>& revoked = {}, std::int64_t revokedAt = now() + 60) {
        std::string nats =
            "\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,\"exports\":-1,"
            "\"wildcards\":true,\"conn\":-1,\"leaf\":-1},\"default_permissions\":{\"pub\":{},\"sub\":{}},";
        if (!revoked.empty()) {
            nats += "\"revocations\":{";
            for (std::size_t i = 0; i < revoked.size(); ++i) {
                nats += (i == 0 ? "\"" : ",\"") + revoked[i] + "\":" + std::to_string(revokedAt);
            }
            nats += "},";
        }
        nats += "\"type\":\"account\",\"version\":2";
        return signedClaims(op, account.publicKey(), "busport-account", nats);
    }

    // The user `user` of `account`; `publishAllowed`, when not empty, the
    // only subjects it may publish to (JSON strings, wildcards allowed).
    static std::string userJwt(const NKeyPair& account, const NKeyPair& user,
                               const std::vector<std::string>& publishAllowed = {}) {
        std::string pub = "{}";
        if (!publishAllowed.empty()) {
            pub = "{\"allow\":[";
            for (std::size_t i = 0; i < publishAllowed.size(); ++i) {
                pub += (i == 0 ? "\"" : ",\"") + publishAllowed[i] + "\"";
            }
            pub += "]}";
        }
        return signedClaims(
            account, user.publicKey(), "busport-user",
            "\"pub\":" + pub + ",\"sub\":{},\"subs\":-1,\"data\":-1,\"payload\":-1,\"type\":\"user\",\"version\":2");
    }

    // A credentials file as the NATS tools write it.
    static std::string credentials(const std::string& userJwt, const NKeyPair& user) {
        return "-----BEGIN NATS USER JWT-----\n" + userJwt +
               "\n------END NATS USER JWT------\n\n"
               "************************* IMPORTANT *************************\n"
               "NKEY Seed printed below can be used to sign and prove identity.\n"
               "NKEYs are sensitive and should be treated as secrets.\n\n"
               "-----BEGIN USER NKEY SEED-----\n" +
               user.seed() +
               "\n------END USER NKEY SEED------\n\n"
               "*************************************************************\n";
    }

    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_NATSJWT_H
