// PublishBuffers: what a publishing thread keeps from one publish to the
// next, so that a steady stream of publishes allocates nothing.
//
// Internal to busport::nats. Each thread has one, reached through
// publishBuffersOfThisThread(): the buffer its messages are encoded into,
// and the subject of the topic it published to last (hosts publish to few
// topics, over and over, and escaping a topic into its subject costs more
// than comparing it with the last one).
//
// Thread safety: a thread's buffers are its own; nothing is shared.
#ifndef BUSPORT_NATS_DETAIL_PUBLISHBUFFERS_H
#define BUSPORT_NATS_DETAIL_PUBLISHBUFFERS_H

#include <cstddef>
#include <string>

namespace busport {
namespace detail {

struct PublishBuffers {
    // A wire buffer grown past this by a large message is given back by
    // trimWire(), so that one large message does not pin its memory. The
    // bound holds a 64 KiB payload with its message's fields (topics, ids,
    // type names), so that a stream of such messages reuses one buffer
    // instead of allocating and freeing it for every publish.
    static constexpr std::size_t kKeptBytes = std::size_t{68} * 1024;

    // The NATS subject of `topic`, computed again only when `topic` is not
    // the one asked for last. The reference is valid until the next call.
    const std::string& subjectFor(const std::string& topic);

    // Gives the wire buffer's memory back when it has grown past kKeptBytes.
    void trimWire();

    std::string wire;

private:
    std::string topic_;
    std::string subject_;
};

// The calling thread's buffers.
PublishBuffers& publishBuffersOfThisThread();

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_PUBLISHBUFFERS_H
