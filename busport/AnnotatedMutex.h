// AnnotatedMutex: a standard or Boost mutex that clang's thread-safety
// analysis can see, and AnnotatedMutex::Lock, its scoped lock.
//
// Neither std::mutex nor boost::mutex is a capability to the analysis, so a
// member annotated BUSPORT_GUARDED_BY one of them would go unchecked. This
// wrapper adds nothing at run time: it holds the native mutex, forwards to
// it, and gives its condition variables a native lock to wait with. `Native`
// is the mutex type, `UniqueLock` the unique-lock template its condition
// variables take (std::unique_lock for std::mutex, boost::unique_lock for
// boost::mutex).
//
// Public because MessageHandler's header holds one; for use by the library.
// Thread safety: as the native mutex's. A Lock belongs to the thread that
// made it.
#ifndef BUSPORT_ANNOTATEDMUTEX_H
#define BUSPORT_ANNOTATEDMUTEX_H

#include "busport/ThreadSafety.h"

namespace busport {

template <typename Native, template <typename> class UniqueLock>
class BUSPORT_CAPABILITY("mutex") AnnotatedMutex {
public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

    void lock() BUSPORT_ACQUIRE() { native_.lock(); }
    void unlock() BUSPORT_RELEASE() { native_.unlock(); }

    // Holds the mutex from construction to destruction; it may let it go
    // and take it again in between, and wait on a condition variable.
    class BUSPORT_SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(AnnotatedMutex& mutex) BUSPORT_ACQUIRE(mutex) : native_(mutex.native_) {}
        ~Lock() BUSPORT_RELEASE() = default;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        void unlock() BUSPORT_RELEASE() { native_.unlock(); }
        void lock() BUSPORT_ACQUIRE() { native_.lock(); }

        // The native lock, for a condition variable's wait: the wait lets
        // the mutex go and takes it again before it returns, so to the
        // analysis the mutex stays held.
        UniqueLock<Native>& native() { return native_; }

    private:
        UniqueLock<Native> native_;
    };

private:
    Native native_;
};

}  // namespace busport

#endif  // BUSPORT_ANNOTATEDMUTEX_H
