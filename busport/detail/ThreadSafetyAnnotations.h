// Clang's thread-safety annotations, for the library's own locks and the
// state they guard. Built with clang and -Wthread-safety, the compiler checks
// that guarded state is touched only under its lock and that a function
// documented as needing a lock is called with it held; elsewhere the
// annotations expand to nothing.
//
// Internal to the library: only its sources include this header.
#ifndef BUSPORT_DETAIL_THREADSAFETYANNOTATIONS_H
#define BUSPORT_DETAIL_THREADSAFETYANNOTATIONS_H

#if defined(__clang__)
#define BUSPORT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BUSPORT_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(kind) BUSPORT_THREAD_ANNOTATION(capability(kind))
// A class whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY BUSPORT_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the given lock held.
#define GUARDED_BY(lock) BUSPORT_THREAD_ANNOTATION(guarded_by(lock))
// A function that its callers call with the given locks held.
#define REQUIRES(...) BUSPORT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes, or gives back, the given locks (none named: the
// object itself).
#define ACQUIRE(...) BUSPORT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BUSPORT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BUSPORT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The lock's own implementation, which the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS BUSPORT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // BUSPORT_DETAIL_THREADSAFETYANNOTATIONS_H
