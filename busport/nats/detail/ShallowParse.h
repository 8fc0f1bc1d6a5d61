// ShallowParse: one parse of received msgpack bytes that keeps only what
// busport reads of them, without msgpack's object model.
//
// Internal to busport::nats. Parses with msgpack's visitor API
// (msgpack::parse), which builds nothing: this keeps the root, the first
// Width items of the root when it is an array, and the first two items of
// one array among those (a message's payload). Each is a msgpack::object
// whose containers carry their size and no items; strings and bins point
// into the parsed bytes, so the bytes must outlive what is read from it.
// Everything deeper is checked and skipped. Unlike msgpack::unpack, a parse
// allocates no zone and copies nothing.
//
// The bytes come from other processes: a parse refuses containers of more
// than kMostItems items or nested deeper than kMostDepth, so that a short
// input cannot make it work through millions of claimed elements (room is
// left for fields later writers add). msgpack's parser itself checks every
// length against the bytes there are.
//
// Thread safety: an object is used by one thread; parses are independent.
#ifndef BUSPORT_NATS_DETAIL_SHALLOWPARSE_H
#define BUSPORT_NATS_DETAIL_SHALLOWPARSE_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>

#include <msgpack.hpp>

namespace busport {
namespace detail {

template <std::uint32_t Width>
class ShallowParse : public msgpack::null_visitor {
public:
    static constexpr std::uint32_t kMostItems = 64;
    static constexpr std::uint32_t kMostDepth = 8;
    static constexpr std::uint32_t kNoNested = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kNestedWidth = 2;
    static_assert(Width < std::numeric_limits<std::uint32_t>::max(), "an index past every kept item");

    enum class Result {
        Parsed,
        NotMsgpack,  // malformed, cut short, or past the limits
        BytesAfter,  // a whole value, then more bytes
    };

    // Keeps the first items of the root's item number `nested` too, when it
    // is an array.
    explicit ShallowParse(std::uint32_t nested = kNoNested) : nestedField_(nested) {}

    Result parse(const char* data, std::size_t size) {
        std::size_t offset = 0;
        try {
            if (!msgpack::parse(data, size, offset, *this)) {
                return Result::NotMsgpack;
            }
        } catch (const std::exception&) {
            return Result::NotMsgpack;  // the parser's own stack could not grow
        }
        return offset == size ? Result::Parsed : Result::BytesAfter;
    }

    const msgpack::object& root() const { return root_; }
    // The root's item `index`, for index < min(its size, Width).
    const msgpack::object& item(std::uint32_t index) const { return items_[index]; }
    // Item `index` of the root's item `nested`, for index < min(its size, 2).
    const msgpack::object& nestedItem(std::uint32_t index) const { return nestedItems_[index]; }

    // msgpack's visitor interface, called by msgpack::parse. Of the types
    // busport never reads (booleans, floats, strings, ext), only the type
    // is kept.
    bool visit_nil() { return keep(msgpack::type::NIL); }
    bool visit_boolean(bool /*value*/) { return keep(msgpack::type::BOOLEAN); }
    bool visit_float32(float /*value*/) { return keep(msgpack::type::FLOAT32); }
    bool visit_float64(double /*value*/) { return keep(msgpack::type::FLOAT64); }
    bool visit_str(const char* /*data*/, std::uint32_t /*size*/) { return keep(msgpack::type::STR); }
    bool visit_ext(const char* /*data*/, std::uint32_t /*size*/) { return keep(msgpack::type::EXT); }
    bool visit_positive_integer(std::uint64_t value) {
        if (msgpack::object* at = keptAs(msgpack::type::POSITIVE_INTEGER)) {
            at->via.u64 = value;
        }
        return true;
    }
    // Called for every signed encoding, whatever its sign: a non-negative
    // value is a positive integer, as msgpack's objects have it.
    bool visit_negative_integer(std::int64_t value) {
        if (value >= 0) {
            return visit_positive_integer(static_cast<std::uint64_t>(value));
        }
        if (msgpack::object* at = keptAs(msgpack::type::NEGATIVE_INTEGER)) {
            at->via.i64 = value;
        }
        return true;
    }
    bool visit_bin(const char* data, std::uint32_t size) {
        if (msgpack::object* at = keptAs(msgpack::type::BIN)) {
            at->via.bin.ptr = data;
            at->via.bin.size = size;
        }
        return true;
    }
    bool start_array(std::uint32_t size) {
        if (!enter(size)) {
            return false;
        }
        if (msgpack::object* at = keptAs(msgpack::type::ARRAY)) {
            at->via.array.size = size;
            at->via.array.ptr = nullptr;
            if (depth_ == 1 && index_[1] == nestedField_) {
                inNested_ = true;
            }
        }
        ++depth_;
        index_[depth_] = 0;
        return true;
    }
    bool end_array_item() {
        ++index_[depth_];
        return true;
    }
    bool end_array() {
        --depth_;
        if (depth_ == 1) {
            inNested_ = false;
        }
        return true;
    }
    bool start_map(std::uint32_t size) {
        if (!enter(size)) {
            return false;
        }
        if (msgpack::object* at = keptAs(msgpack::type::MAP)) {
            at->via.map.size = size;
            at->via.map.ptr = nullptr;
        }
        ++depth_;
        index_[depth_] = kNotCounted;
        return true;
    }
    bool end_map() {
        --depth_;
        return true;
    }

private:
    static constexpr std::uint32_t kNotCounted = std::numeric_limits<std::uint32_t>::max();

    bool enter(std::uint32_t size) const { return size <= kMostItems && depth_ < kMostDepth; }

    // Where the value being visited is kept, or null when it is not.
    msgpack::object* slot() {
        if (depth_ == 0) {
            return &root_;
        }
        // A map's keys and values are never kept: its level's index is
        // kNotCounted.
        if (depth_ == 1 && index_[1] < Width) {
            return &items_[index_[1]];
        }
        if (depth_ == 2 && inNested_ && index_[2] < kNestedWidth) {
            return &nestedItems_[index_[2]];
        }
        return nullptr;
    }

    // The kept object of the value being visited, given `type`, or null.
    msgpack::object* keptAs(msgpack::type::object_type type) {
        msgpack::object* at = slot();
        if (at != nullptr) {
            at->type = type;
        }
        return at;
    }

    bool keep(msgpack::type::object_type type) {
        keptAs(type);
        return true;
    }

    const std::uint32_t nestedField_;
    msgpack::object root_;
    msgpack::object items_[Width];
    msgpack::object nestedItems_[kNestedWidth];
    // Containers open around the value being visited, and the item each
    // open array is at (index_[1] for the root's).
    std::uint32_t depth_ = 0;
    std::uint32_t index_[kMostDepth + 1] = {};
    bool inNested_ = false;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_SHALLOWPARSE_H
