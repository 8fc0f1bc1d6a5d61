// Clang's thread-safety annotations, for the library's locks and the state
// they guard. Built with clang and -Wthread-safety, the compiler checks that
// guarded state is touched only under its lock and that a function
// documented as needing a lock is called with it held; elsewhere the
// annotations expand to nothing.
//
// Public because MessageHandler's header annotates its members. Every macro
// carries the library's prefix and is defined only if nobody defined it
// first, so a client's own annotation macros (GUARDED_BY, ...) neither clash
// with these nor change them.
#ifndef BUSPORT_THREADSAFETY_H
#define BUSPORT_THREADSAFETY_H

#ifndef BUSPORT_THREAD_ANNOTATION
#if defined(__clang__)
#define BUSPORT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BUSPORT_THREAD_ANNOTATION(x)
#endif
#endif

// A class whose objects are locks.
#ifndef BUSPORT_CAPABILITY
#define BUSPORT_CAPABILITY(kind) BUSPORT_THREAD_ANNOTATION(capability(kind))
#endif
// A class whose objects hold a lock for their lifetime.
#ifndef BUSPORT_SCOPED_CAPABILITY
#define BUSPORT_SCOPED_CAPABILITY BUSPORT_THREAD_ANNOTATION(scoped_lockable)
#endif
// A member read and written only with the given lock held.
#ifndef BUSPORT_GUARDED_BY
#define BUSPORT_GUARDED_BY(lock) BUSPORT_THREAD_ANNOTATION(guarded_by(lock))
#endif
// A pointer member whose target is read and written only with the given
// lock held.
#ifndef BUSPORT_PT_GUARDED_BY
#define BUSPORT_PT_GUARDED_BY(lock) BUSPORT_THREAD_ANNOTATION(pt_guarded_by(lock))
#endif
// A function that its callers call with the given locks held.
#ifndef BUSPORT_REQUIRES
#define BUSPORT_REQUIRES(...) BUSPORT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// A function that its callers call without the given locks (it takes them).
#ifndef BUSPORT_EXCLUDES
#define BUSPORT_EXCLUDES(...) BUSPORT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// A function that takes, or gives back, the given locks (none named: the
// object itself).
#ifndef BUSPORT_ACQUIRE
#define BUSPORT_ACQUIRE(...) BUSPORT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef BUSPORT_RELEASE
#define BUSPORT_RELEASE(...) BUSPORT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef BUSPORT_TRY_ACQUIRE
#define BUSPORT_TRY_ACQUIRE(...) BUSPORT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// The lock's own implementation, which the analysis cannot follow.
#ifndef BUSPORT_NO_THREAD_SAFETY_ANALYSIS
#define BUSPORT_NO_THREAD_SAFETY_ANALYSIS BUSPORT_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // BUSPORT_THREADSAFETY_H
