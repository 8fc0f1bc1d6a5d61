#include "busport/nats/detail/NatsSubjects.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "busport/request/RequestTopics.h"

namespace busport {
namespace detail {

namespace {

constexpr std::string_view kTopicPrefix = "busport.t.";
constexpr std::string_view kHashedPrefix = "busport.h.";
constexpr std::string_view kInboxPrefix = "busport.r.";
// The token that stands for the empty topic: a lone escape character, which
// no escaped byte spells.
constexpr char kEscape = '_';
constexpr std::size_t kMaxInboxToken = 64;
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The bytes a subject shows as they are, as a table: every publish looks
// up each byte of its topic.
struct KeptBytes {
    bool kept[256] = {};
    constexpr KeptBytes() {
        for (int byte = 0; byte < 256; ++byte) {
            kept[byte] = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                         byte == '-' || byte == '/';
        }
    }
};
constexpr KeptBytes kKeptBytes;

bool isKept(unsigned char byte) { return kKeptBytes.kept[byte]; }

int upperHexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

std::size_t escapedSize(std::string_view topic) {
    std::size_t size = 0;
    for (const char byte : topic) {
        size += isKept(static_cast<unsigned char>(byte)) ? 1U : 3U;
    }
    return size;
}

// Whether a topic whose escaped form takes `escaped` bytes travels on a
// hashed subject. Building a subject and checking one must agree on this.
bool isHashed(std::size_t escaped) { return kTopicPrefix.size() + escaped > kMaxEscapedSubjectBytes; }

// FNV-1a over the bytes: fixed by its definition, so every process and
// machine computes the same subject. It is not collision-proof and need not
// be: two topics that share a hashed subject share a NATS subscription, and
// the receiver delivers each message by the exact topic it carries.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : text) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void appendHex(std::string& out, std::uint64_t value) {
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = kUpperHex[value & 0xFU];
        value >>= 4U;
    } while (value != 0);
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

}  // namespace

std::string subjectForTopic(std::string_view topic) {
    const std::size_t escaped = escapedSize(topic);
    std::string subject;
    if (isHashed(escaped)) {
        // The length as well as the hash, so that a collision needs two
        // topics of one length.
        subject.reserve(kHashedPrefix.size() + 16 + 1 + 16);
        subject.append(kHashedPrefix);
        appendHex(subject, fnv1a(topic));
        subject.push_back('-');
        appendHex(subject, topic.size());
        return subject;
    }
    if (topic.empty()) {
        subject.reserve(kTopicPrefix.size() + 1);
        subject.append(kTopicPrefix).push_back(kEscape);
        return subject;
    }
    // Sized once and written through a pointer: this runs on every publish.
    subject.resize(kTopicPrefix.size() + escaped);
    char* out = &subject[0];
    std::memcpy(out, kTopicPrefix.data(), kTopicPrefix.size());
    out += kTopicPrefix.size();
    for (const char byte : topic) {
        const auto value = static_cast<unsigned char>(byte);
        if (isKept(value)) {
            *out++ = byte;
        } else {
            *out++ = kEscape;
            *out++ = kUpperHex[value >> 4U];
            *out++ = kUpperHex[value & 0xFU];
        }
    }
    return subject;
}

bool travelsOn(std::string_view topic, std::string_view subject) {
    const std::size_t escaped = escapedSize(topic);
    if (isHashed(escaped)) {
        return subjectForTopic(topic) == subject;
    }
    if (subject.substr(0, kTopicPrefix.size()) != kTopicPrefix) {
        return false;
    }
    const std::string_view rest = subject.substr(kTopicPrefix.size());
    if (topic.empty()) {
        return rest.size() == 1 && rest[0] == kEscape;
    }
    if (rest.size() != escaped) {
        return false;
    }
    std::size_t at = 0;
    for (const char byte : topic) {
        const auto value = static_cast<unsigned char>(byte);
        if (isKept(value)) {
            if (rest[at++] != byte) {
                return false;
            }
        } else if (rest[at] != kEscape || rest[at + 1] != kUpperHex[value >> 4U] ||
                   rest[at + 2] != kUpperHex[value & 0xFU]) {
            return false;
        } else {
            at += 3;
        }
    }
    return true;
}

bool isHashedSubject(std::string_view subject) { return subject.substr(0, kHashedPrefix.size()) == kHashedPrefix; }

bool topicForSubject(std::string_view subject, std::string& topic) {
    if (subject.size() > kMaxEscapedSubjectBytes || subject.substr(0, kTopicPrefix.size()) != kTopicPrefix) {
        return false;
    }
    const std::string_view escaped = subject.substr(kTopicPrefix.size());
    if (escaped.empty()) {
        return false;
    }
    std::string decoded;
    if (escaped.size() == 1 && escaped[0] == kEscape) {
        topic = std::move(decoded);
        return true;
    }
    decoded.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char symbol = escaped[i];
        if (isKept(static_cast<unsigned char>(symbol))) {
            decoded.push_back(symbol);
            continue;
        }
        if (symbol != kEscape || escaped.size() - i < 3) {
            return false;
        }
        const int high = upperHexValue(escaped[i + 1]);
        const int low = upperHexValue(escaped[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        // A kept byte written as an escape is not the spelling escaping
        // gives, so it names no topic.
        if (isKept(byte)) {
            return false;
        }
        decoded.push_back(static_cast<char>(byte));
        i += 2;
    }
    topic = std::move(decoded);
    return true;
}

bool isReplyTopic(std::string_view topic) {
    constexpr std::string_view prefix = RequestTopics::REPLY_TOPIC_PREFIX;
    return topic.substr(0, prefix.size()) == prefix;
}

std::string inboxSubject(std::string_view token) {
    std::string subject;
    subject.reserve(kInboxPrefix.size() + token.size());
    subject.append(kInboxPrefix).append(token);
    return subject;
}

bool isInboxSubject(std::string_view subject) {
    if (subject.substr(0, kInboxPrefix.size()) != kInboxPrefix) {
        return false;
    }
    const std::string_view token = subject.substr(kInboxPrefix.size());
    if (token.empty() || token.size() > kMaxInboxToken) {
        return false;
    }
    for (const char symbol : token) {
        if (!isKept(static_cast<unsigned char>(symbol)) || symbol == '/') {
            return false;
        }
    }
    return true;
}

std::string printableText(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (const char symbol : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(symbol);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(symbol);
        } else {
            out += "\\x";
            out.push_back(kUpperHex[byte >> 4U]);
            out.push_back(kUpperHex[byte & 0xFU]);
        }
    }
    return out;
}

}  // namespace detail
}  // namespace busport
