#include "busport/nats/detail/CredentialFiles.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "busport/nats/detail/NKeyEncoding.h"
#include "busport/nats/detail/NatsClient.h"

namespace busport {
namespace detail {

namespace {

// A path as it goes into error texts and log lines: control bytes as \xNN,
// so that a name with a newline or a terminal escape in it cannot split or
// forge a line. Everything else stays, Windows' backslashes and UTF-8 names
// included, so that the user recognises the path.
std::string shownPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(path.size());
    for (const char symbol : path) {
        const auto byte = static_cast<unsigned char>(symbol);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown.push_back(kHex[byte >> 4U]);
            shown.push_back(kHex[byte & 0xFU]);
        } else {
            shown.push_back(symbol);
        }
    }
    return shown;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// Holds a secret's bytes and wipes them when it goes, on every path.
template <typename Bytes>
class Wiped {
public:
    explicit Wiped(Bytes& bytes) noexcept : bytes_(bytes) {}
    ~Wiped() { OPENSSL_cleanse(&bytes_[0], bytes_.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    Bytes& bytes_;
};

// The first word of `content` that is a user seed.
bool findUserSeed(const std::string& content, NKeyBytes& seed) {
    std::size_t at = 0;
    while (at < content.size()) {
        while (at < content.size() && std::isspace(static_cast<unsigned char>(content[at])) != 0) {
            ++at;
        }
        std::size_t end = at;
        while (end < content.size() && std::isspace(static_cast<unsigned char>(content[end])) == 0) {
            ++end;
        }
        if (end - at > 2 && content.compare(at, 2, "SU") == 0 &&
            decodeSeed(std::string_view(content).substr(at, end - at), NKeyKind::User, seed)) {
            return true;
        }
        at = end;
    }
    return false;
}

// True when `content` has a word that looks like a JWT: base64url of a
// JSON object ("eyJ" is how '{"' begins), and three parts.
bool hasJwt(const std::string& content) {
    std::size_t at = content.find("eyJ");
    while (at != std::string::npos) {
        std::size_t end = at;
        int dots = 0;
        while (end < content.size() && std::isspace(static_cast<unsigned char>(content[end])) == 0) {
            dots += content[end] == '.' ? 1 : 0;
            ++end;
        }
        if (dots == 2 && (at == 0 || std::isspace(static_cast<unsigned char>(content[at - 1])) != 0)) {
            return true;
        }
        at = content.find("eyJ", end);
    }
    return false;
}

// A secret file's bound: a seed takes under a hundred bytes and a
// credentials file a few kilobytes, so a larger file is the wrong one (a
// log, an archive, a device that never ends), and is read no further.
constexpr std::size_t kMaxSecretFileBytes = 1U << 20U;

// The contents of the file at `path`, described by `what`; throws when it
// cannot be read or passes kMaxSecretFileBytes.
std::string readSecretFile(const std::string& path, const char* what) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(std::string("busport nats: cannot read the ") + what + " " + shownPath(path));
    }
    // One byte past the bound tells a file at the bound from a larger one.
    std::string content(kMaxSecretFileBytes + 1, '\0');
    file.read(&content[0], static_cast<std::streamsize>(content.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    const bool failed = file.bad();
    if (failed || size > kMaxSecretFileBytes) {
        OPENSSL_cleanse(&content[0], content.size());
        throw std::runtime_error(std::string("busport nats: ") +
                                 (failed ? std::string("cannot read the ") + what + " " + shownPath(path)
                                         : std::string("the ") + what + " " + shownPath(path) + " is larger than " +
                                               std::to_string(kMaxSecretFileBytes) + " bytes"));
    }
    // Shrinking keeps the buffer: what is cut off was never read into.
    content.resize(size);
    return content;
}

}  // namespace

void checkCredentialsFile(const std::string& path) {
    std::string content = readSecretFile(path, "credentials file");
    const Wiped<std::string> wipedContent(content);
    if (!hasJwt(content)) {
        throw std::runtime_error("busport nats: the credentials file " + shownPath(path) + " holds no user JWT");
    }
    NKeyBytes seed{};
    const Wiped<NKeyBytes> wipedSeed(seed);
    if (!findUserSeed(content, seed)) {
        throw std::runtime_error("busport nats: the credentials file " + shownPath(path) + " holds no user seed");
    }
}

std::string userPublicKeyOfSeedFile(const std::string& path) {
    std::string content = readSecretFile(path, "NKey seed file");
    const Wiped<std::string> wipedContent(content);
    NKeyBytes seed{};
    const Wiped<NKeyBytes> wipedSeed(seed);
    if (!findUserSeed(content, seed)) {
        throw std::runtime_error("busport nats: the NKey seed file " + shownPath(path) + " holds no user seed");
    }
    // An NKey seed is the Ed25519 private key's seed, from which the
    // public key follows.
    const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    NKeyBytes publicKey{};
    std::size_t size = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1 || size != publicKey.size()) {
        throw std::runtime_error("busport nats: cannot derive the public key of the NKey seed file " + shownPath(path));
    }
    return encodePublicKey(NKeyKind::User, publicKey);
}

void warnIfOthersCanRead(const std::string& path, const char* what) {
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(what);
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return;
    }
    const unsigned mode = status.st_mode & 0777U;
    if ((mode & 077U) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", mode);
        logLine(std::string("the ") + what + " " + shownPath(path) + " can be accessed by other users (mode " + octal +
                "); it holds a secret: make it readable by its owner only (chmod 600)");
    }
#endif
}

}  // namespace detail
}  // namespace busport
