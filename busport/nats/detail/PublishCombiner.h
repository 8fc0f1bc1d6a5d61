// PublishCombiner: hands the publishes of many threads to one NATS
// connection through one thread at a time.
//
// Internal to busport::nats. The client takes its connection's lock for
// every publish and spins on it when it is taken: with many publishing
// threads, most of their time goes to that lock rather than to the
// publishes. Here a publishing thread that finds another one publishing
// queues its publish and waits; the one publishing takes the queue and makes
// the client calls for everyone, one after the other, on a lock nobody else
// wants. Each caller still gets its own publish's status, and its publish is
// in the client's hands before publish() returns, so a thread's messages
// keep their order and what the caller learns is what the client said. The
// client keeps the text of a failure per thread, on the thread that made the
// call: a refused caller is handed that text too.
//
// A thread that found nobody else publishing makes its next few calls
// directly, without the role (they are as safe: the client's calls are
// thread-safe).
//
// The thread that publishes for the others stops once its own publish is
// done and it has made kHandOver calls; what is queued then goes to one of
// the waiting threads, which carries on. No caller therefore makes more than
// about kHandOver + the number of publishing threads client calls.
//
// Ownership: holds no message; a queued publish lives in its caller's
// frame, which waits until it is done. Threads: publish from any thread.
#ifndef BUSPORT_NATS_DETAIL_PUBLISHCOMBINER_H
#define BUSPORT_NATS_DETAIL_PUBLISHCOMBINER_H

#include <atomic>
#include <string>

#include <nats/nats.h>

namespace busport {
namespace detail {

class PublishCombiner {
public:
    PublishCombiner() = default;
    PublishCombiner(const PublishCombiner&) = delete;
    PublishCombiner& operator=(const PublishCombiner&) = delete;

    // natsConnection_Publish of `size` bytes at `data` to `subject` on
    // `connection`, made by this thread or by another one publishing at the
    // same time; its status. When the call fails and `lastError` is not
    // null, it gets the client's last error as the calling thread saw it
    // (empty when there was none).
    natsStatus publish(natsConnection* connection, const char* subject, const char* data, int size,
                       std::string* lastError = nullptr);

private:
    struct Waiter;

    // Client calls one thread makes for the others before it hands over.
    static constexpr int kHandOver = 64;
    // Publishes a thread makes past the role after it found nobody else
    // publishing (then it looks again).
    static constexpr int kUncontended = 15;

    // Makes the client calls of the queue while this thread has the
    // publishing role, starting with `batch` (in order, may be null), and
    // gives the role up or hands it over once `self` (this thread's own
    // publish, null when made already) is done.
    void combine(Waiter* batch, const Waiter* self);
    // Takes what is queued, oldest first; null when nothing is.
    Waiter* takeQueued();

    // The publishes waiting, the newest first. On a cache line of their
    // own with the role: a neighbour written by another thread would make
    // every publish wait for the line.
    alignas(64) std::atomic<Waiter*> queued_{nullptr};
    // Held by the thread that makes the client calls.
    std::atomic<bool> publishing_{false};
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_PUBLISHCOMBINER_H
