// The library's standard mutex and its scoped lock, both visible to clang's
// thread-safety analysis (busport/AnnotatedMutex.h): every std::mutex in the
// library is one of these, so that the state it guards is checked.
//
// Internal to the library and the stand-ins: only their sources include it.
#ifndef BUSPORT_DETAIL_MUTEX_H
#define BUSPORT_DETAIL_MUTEX_H

#include <mutex>

#include "busport/AnnotatedMutex.h"

namespace busport {
namespace detail {

using Mutex = AnnotatedMutex<std::mutex, std::unique_lock>;
using MutexLock = Mutex::Lock;

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_DETAIL_MUTEX_H
