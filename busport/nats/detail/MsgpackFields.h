// Reading and writing the msgpack fields that busport's messages and
// built-in payloads are made of.
//
// Internal to busport::nats, included by its sources only (not by any public
// header, so clients need no msgpack). Writers write into memory the caller
// sizes once; readers accept exactly one msgpack type per field
// and report anything else as false, never throwing.
#ifndef BUSPORT_NATS_DETAIL_MSGPACKFIELDS_H
#define BUSPORT_NATS_DETAIL_MSGPACKFIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace busport {
namespace detail {

// The msgpack packer's output: memory the caller has sized for what the
// fields take, written through a pointer (every field is several small
// writes, and appending to a string checks and grows it each time).
class MemoryWriter {
public:
    explicit MemoryWriter(char* at) : next_(at) {}
    void write(const char* data, std::size_t size) {
        std::memcpy(next_, data, size);
        next_ += size;
    }
    // Just past the last byte written.
    char* end() const { return next_; }

private:
    char* next_;
};

using Packer = msgpack::packer<MemoryWriter>;

// The bytes msgpack's packer takes for an int32 (it picks the smallest
// encoding) and for the header of a bin of `size` bytes; an encoder sized
// exactly with these writes once, with no room to cut afterwards.
constexpr std::size_t packedIntSize(std::int32_t value) {
    if (value < -(1 << 5)) {
        return value < -(1 << 15) ? 5 : value < -(1 << 7) ? 3 : 2;
    }
    if (value < (1 << 7)) {
        return 1;
    }
    return value < (1 << 8) ? 2 : value < (1 << 16) ? 3 : 5;
}

constexpr std::size_t packedBytesHeaderSize(std::size_t size) {
    return size < (std::size_t{1} << 8) ? 2 : size < (std::size_t{1} << 16) ? 3 : 5;
}

inline void packBytes(Packer& packer, std::string_view bytes) {
    packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
    packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The bytes themselves, still in the parsed input: for a text that is then
// copied once into storage of its own, instead of through a string assigned
// first.
inline bool readBytesView(const msgpack::object& field, std::string_view& out) {
    if (field.type != msgpack::type::BIN) {
        return false;
    }
    out = std::string_view(field.via.bin.ptr, field.via.bin.size);
    return true;
}

inline bool readBytes(const msgpack::object& field, std::string& out) {
    std::string_view bytes;
    if (!readBytesView(field, bytes)) {
        return false;
    }
    out.assign(bytes.data(), bytes.size());
    return true;
}

inline bool readInt32(const msgpack::object& field, std::int32_t& out) {
    if (field.type == msgpack::type::POSITIVE_INTEGER) {
        if (field.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return false;
        }
        out = static_cast<std::int32_t>(field.via.u64);
        return true;
    }
    if (field.type == msgpack::type::NEGATIVE_INTEGER) {
        if (field.via.i64 < std::numeric_limits<std::int32_t>::min()) {
            return false;
        }
        out = static_cast<std::int32_t>(field.via.i64);
        return true;
    }
    return false;
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_MSGPACKFIELDS_H
