#include "busport/nats/detail/PublishCombiner.h"

#include <condition_variable>
#include <thread>

#include "busport/detail/Mutex.h"

namespace busport {
namespace detail {
namespace {

// Tells the processor that this is a spin: it leaves the line being
// watched to the thread that is about to write it.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The client call, with the client's last error on this thread copied to
// `lastError` (when wanted) if it fails: the client keeps that text per
// thread, and the caller may be another thread. Left empty when it cannot be
// copied.
natsStatus publishNow(natsConnection* connection, const char* subject, const char* data, int size,
                      std::string* lastError) noexcept {
    const natsStatus status = natsConnection_Publish(connection, subject, data, size);
    if (status != NATS_OK && lastError != nullptr) {
        natsStatus lastStatus = NATS_OK;
        const char* text = nats_GetLastError(&lastStatus);
        try {
            lastError->assign(text != nullptr ? text : "");
        } catch (...) {
            lastError->clear();
        }
    }
    return status;
}

}  // namespace

// One queued publish, in its caller's frame. The publishing thread writes
// `status` and `batch` and then `state`; once `state` leaves Waiting and
// Sleeping the caller may return, so the publishing thread touches nothing
// of it after that store, except under `mutex` when the caller sleeps (the
// caller cannot return before it has the mutex back).
struct alignas(64) PublishCombiner::Waiter {
    enum State { Waiting, Sleeping, Done, Publish };

    Waiter(natsConnection* connection_, const char* subject_, const char* data_, int size_, std::string* lastError_)
        : connection(connection_), subject(subject_), data(data_), size(size_), lastError(lastError_) {}

    natsStatus send() const { return publishNow(connection, subject, data, size, lastError); }

    // Done (with `status`), or Publish: this thread has the publishing role
    // now, with `batch` to start from.
    void release(State to) {
        int expected = Waiting;
        if (state.compare_exchange_strong(expected, to)) {
            return;
        }
        const MutexLock lock(mutex);
        state.store(to);
        woken.notify_one();
    }

    // Until released: spins a while (the publishing thread is usually
    // quick), then sleeps.
    State wait() {
        for (int i = 0; i < kSpins + kYields; ++i) {
            const int now = state.load();
            if (now >= Done) {
                return static_cast<State>(now);
            }
            if (i >= kSpins) {
                // More threads than processors: let the publishing one run.
                std::this_thread::yield();
            } else {
                cpuRelax();
            }
        }
        MutexLock lock(mutex);
        int expected = Waiting;
        if (state.compare_exchange_strong(expected, Sleeping)) {
            woken.wait(lock.native(), [this] { return state.load() >= Done; });
        }
        return static_cast<State>(state.load());
    }

    static constexpr int kSpins = 200;
    static constexpr int kYields = 2000;

    natsConnection* const connection;
    const char* const subject;
    const char* const data;
    const int size;
    std::string* const lastError;

    natsStatus status = NATS_OK;
    Waiter* next = nullptr;
    Waiter* batch = nullptr;
    std::atomic<int> state{Waiting};
    Mutex mutex;
    std::condition_variable woken;
};

natsStatus PublishCombiner::publish(natsConnection* connection, const char* subject, const char* data, int size,
                                    std::string* lastError) {
    // Publishes this thread makes without taking the role, because the last
    // time it took one (of any combiner) nobody else was publishing. The client's calls are
    // thread-safe, so a call past the role is never wrong, only slower when
    // others publish after all; it saves the role's two atomic
    // read-modify-writes when they do not.
    thread_local int uncontended = 0;
    const bool idle =
        !publishing_.load(std::memory_order_relaxed) && queued_.load(std::memory_order_relaxed) == nullptr;
    if (idle && uncontended > 0) {
        --uncontended;
        return publishNow(connection, subject, data, size, lastError);
    }
    if (idle && !publishing_.exchange(true)) {
        // Nobody else publishing: the call is made here at once.
        const natsStatus status = publishNow(connection, subject, data, size, lastError);
        uncontended = queued_.load(std::memory_order_relaxed) == nullptr ? kUncontended : 0;
        combine(nullptr, nullptr);
        return status;
    }
    uncontended = 0;
    Waiter self(connection, subject, data, size, lastError);
    Waiter* head = queued_.load();
    do {
        self.next = head;
    } while (!queued_.compare_exchange_weak(head, &self));
    // Whoever has the role takes what is queued before it gives the role
    // up, and looks again after: this thread's publish is taken either by
    // the one publishing now or by this thread.
    if (!publishing_.exchange(true)) {
        combine(nullptr, &self);
    } else if (self.wait() == Waiter::Publish) {
        combine(self.batch, &self);
    }
    return self.status;
}

PublishCombiner::Waiter* PublishCombiner::takeQueued() {
    if (queued_.load(std::memory_order_relaxed) == nullptr) {
        return nullptr;
    }
    Waiter* newestFirst = queued_.exchange(nullptr);
    Waiter* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
        Waiter* const next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    return oldestFirst;
}

void PublishCombiner::combine(Waiter* batch, const Waiter* self) {
    int calls = 0;
    for (;;) {
        if (batch == nullptr) {
            batch = takeQueued();
        }
        if (batch == nullptr) {
            // Given up, then a look for what came meanwhile: its caller may
            // have seen the role still taken, and waits for the holder.
            publishing_.store(false);
            if (queued_.load() == nullptr || publishing_.exchange(true)) {
                return;
            }
            continue;
        }
        if ((self == nullptr || self->state.load() == Waiter::Done) && calls >= kHandOver) {
            // The role goes to the oldest waiting, with what is queued.
            batch->batch = batch;
            batch->release(Waiter::Publish);
            return;
        }
        while (batch != nullptr) {
            Waiter* const waiter = batch;
            batch = waiter->next;
            waiter->status = waiter->send();
            ++calls;
            if (waiter != self) {
                waiter->release(Waiter::Done);
            } else {
                waiter->state.store(Waiter::Done);
            }
        }
    }
}

}  // namespace detail
}  // namespace busport
