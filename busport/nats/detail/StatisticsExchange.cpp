/*
 * Writes a StatisticsAnswer as one msgpack map and reads such a map back. Both directions walk
 * kStatisticsFields for the counters, so a row added to that table is written and read without a
 * change here. Decoding has two stages: msgpack parses the bytes under fixed limits, then the
 * top-level map is walked key by key into a local answer. That answer is returned only once all
 * four required keys have been read, so a caller never sees a half-filled one.
 */
#include "busport/nats/detail/StatisticsExchange.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

#include <msgpack.hpp>

#include "busport/nats/detail/StatisticsFields.h"

namespace busport {
namespace detail {

const char* const kStatisticsSubject = "busport.stats";

namespace {

// An answer is a handful of short fields: these bounds leave room for many
// more keys than a later writer would add, and keep a hostile answer from
// making the parser allocate for millions of claimed elements.
constexpr std::size_t kMostItems = 256;
constexpr std::size_t kMostBytes = std::size_t{64} * 1024;
constexpr std::size_t kMostDepth = 8;

// The output stream the packer writes to, for which it needs only write(). It holds a reference,
// so the string must outlive the packer.
class StringWriter {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const char* data, std::size_t size) { out_.append(data, size); }

private:
    std::string& out_;
};

void packString(msgpack::packer<StringWriter>& packer, std::string_view text) {
    packer.pack_str(static_cast<std::uint32_t>(text.size()));
    packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Sizes are compared first because a msgpack string carries a length and no terminating null;
// memcmp then stays inside both buffers.
bool isKey(const msgpack::object& key, const char* name) {
    return key.type == msgpack::type::STR && key.via.str.size == std::strlen(name) &&
           std::memcmp(key.via.str.ptr, name, key.via.str.size) == 0;
}

bool readString(const msgpack::object& value, std::string& out) {
    if (value.type != msgpack::type::STR) {
        return false;
    }
    out.assign(value.via.str.ptr, value.via.str.size);
    return true;
}

bool readCount(const msgpack::object& value, std::uint64_t& out) {
    if (value.type != msgpack::type::POSITIVE_INTEGER) {
        return false;
    }
    out = value.via.u64;
    return true;
}

// On false, `out` may already hold some counters, so the caller must discard it. Keys may come in
// any order, an unknown one matches no row and is skipped, and a repeated one overwrites the
// earlier value.
bool readCounters(const msgpack::object& value, NatsStatistics& out) {
    if (value.type != msgpack::type::MAP) {
        return false;
    }
    for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
        const msgpack::object_kv& entry = value.via.map.ptr[i];
        for (const StatisticsField& field : kStatisticsFields) {
            if (isKey(entry.key, field.name)) {
                if (!readCount(entry.val, out.*field.member)) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace

std::string encodeStatisticsAnswer(const StatisticsAnswer& answer) {
    std::string out;
    StringWriter writer(out);
    msgpack::packer<StringWriter> packer(writer);
    // Must equal the number of key and value pairs packed below, since a msgpack map states its
    // size up front.
    packer.pack_map(4);
    packString(packer, "name");
    packString(packer, answer.name);
    packString(packer, "url");
    packString(packer, answer.url);
    packString(packer, "uptime");
    // A negative uptime is sent as 0. Cast directly, -5 would become 18446744073709551611, which
    // the decoder refuses as too large.
    packer.pack_uint64(answer.uptime.count() > 0 ? static_cast<std::uint64_t>(answer.uptime.count()) : 0);
    packString(packer, "counters");
    packer.pack_map(static_cast<std::uint32_t>(std::size(kStatisticsFields)));
    for (const StatisticsField& field : kStatisticsFields) {
        packString(packer, field.name);
        packer.pack_uint64(answer.counters.*field.member);
    }
    return out;
}

std::optional<StatisticsAnswer> decodeStatisticsAnswer(const char* data, std::size_t size) {
    if (data == nullptr && size != 0) {
        return std::nullopt;
    }
    msgpack::object_handle parsed;
    std::size_t offset = 0;
    try {
        const msgpack::unpack_limit limits(kMostItems, kMostItems, kMostBytes, kMostBytes, kMostBytes, kMostDepth);
        parsed = msgpack::unpack(data, size, offset, nullptr, nullptr, limits);
    } catch (const std::exception&) {
        // Cut short, malformed, past the limits, or out of memory.
        return std::nullopt;
    }
    const msgpack::object& root = parsed.get();
    // unpack stops after the first complete object and leaves its end in `offset`: a 40-byte map
    // in a 41-byte buffer gives 40, and the answer is refused.
    if (offset != size || root.type != msgpack::type::MAP) {
        return std::nullopt;
    }
    StatisticsAnswer answer;
    bool haveName = false;
    bool haveUrl = false;
    bool haveUptime = false;
    bool haveCounters = false;
    for (std::uint32_t i = 0; i < root.via.map.size; ++i) {
        const msgpack::object& key = root.via.map.ptr[i].key;
        const msgpack::object& value = root.via.map.ptr[i].val;
        // Stays true for an unknown key, which is how such keys are skipped.
        bool read = true;
        if (isKey(key, "name")) {
            read = haveName = readString(value, answer.name);
        } else if (isKey(key, "url")) {
            read = haveUrl = readString(value, answer.url);
        } else if (isKey(key, "uptime")) {
            std::uint64_t milliseconds = 0;
            // Past what milliseconds can hold is no uptime either.
            read = haveUptime = readCount(value, milliseconds) &&
                                milliseconds <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
            // Also runs when the range check failed; `read` is then false and the answer is
            // dropped just below.
            answer.uptime = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
        } else if (isKey(key, "counters")) {
            read = haveCounters = readCounters(value, answer.counters);
        }
        if (!read) {
            return std::nullopt;
        }
    }
    if (!(haveName && haveUrl && haveUptime && haveCounters)) {
        return std::nullopt;
    }
    return answer;
}

}  // namespace detail
}  // namespace busport
