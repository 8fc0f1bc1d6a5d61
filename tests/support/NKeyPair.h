// NKeyPair: an Ed25519 key pair in the NATS NKey form, made by a test for
// the servers and users it configures, and its signatures.
//
// The text forms come from the library's own encoding
// (busport/nats/detail/NKeyEncoding.h); the keys and signatures from
// OpenSSL's libcrypto. generate() draws a fresh seed; fromSeed() rebuilds
// the pair of a seed's text, as a published test vector gives it.
//
// Thread safety: a const object may be used from any thread.
#ifndef BUSPORT_TESTS_SUPPORT_NKEYPAIR_H
#define BUSPORT_TESTS_SUPPORT_NKEYPAIR_H

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "busport/nats/detail/NKeyEncoding.h"

namespace busport_test {

class NKeyPair {
public:
    using Kind = busport::detail::NKeyKind;

    static NKeyPair generate(Kind kind) {
        busport::detail::NKeyBytes seed{};
        if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
            throw std::runtime_error("no random bytes for an NKey seed");
        }
        return NKeyPair(kind, seed);
    }

    // The pair of the seed text `seed` ("SU...", "SO...", ...) of `kind`.
    static NKeyPair fromSeed(std::string_view seed, Kind kind) {
        busport::detail::NKeyBytes raw{};
        if (!busport::detail::decodeSeed(seed, kind, raw)) {
            throw std::invalid_argument("not a seed of that kind");
        }
        return NKeyPair(kind, raw);
    }

    Kind kind() const { return kind_; }
    const std::string& seed() const { return seed_; }
    const std::string& publicKey() const { return publicKey_; }

    // The 64-byte Ed25519 signature of `data`.
    std::string sign(std::string_view data) const {
        const std::unique_ptr<EVP_MD_CTX, Deleter> context(EVP_MD_CTX_new());
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
            size != signature.size()) {
            throw std::runtime_error("cannot sign with an NKey");
        }
        return signature;
    }

private:
    struct Deleter {
        void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };

    NKeyPair(Kind kind, const busport::detail::NKeyBytes& seed)
        : kind_(kind),
          key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), Deleter()) {
        busport::detail::NKeyBytes publicKey{};
        std::size_t size = publicKey.size();
        if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), publicKey.data(), &size) != 1) {
            throw std::runtime_error("cannot make an Ed25519 key");
        }
        seed_ = busport::detail::encodeSeed(kind, seed);
        publicKey_ = busport::detail::encodePublicKey(kind, publicKey);
    }

    Kind kind_;
    std::shared_ptr<EVP_PKEY> key_;
    std::string seed_;
    std::string publicKey_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_NKEYPAIR_H
