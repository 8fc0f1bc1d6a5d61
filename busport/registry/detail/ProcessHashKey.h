// The secret key of this process's callback-table hash.
//
// Internal to the library. The key is made at the first call, from the text
// of a fresh UUId, whose library draws it from the operating system's random
// source; nothing runs at load. Every later call returns the same key.
//
// Thread safety: may be called from any threads at once; the first call
// made concurrently makes the key once and the others wait for it. If
// making it throws (std::bad_alloc), the exception passes to the caller and
// the next call tries again.
#ifndef BUSPORT_REGISTRY_DETAIL_PROCESSHASHKEY_H
#define BUSPORT_REGISTRY_DETAIL_PROCESSHASHKEY_H

#include "busport/registry/detail/ConcatenationHash.h"

namespace busport {
namespace detail {

const HashKey& processHashKey();

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_PROCESSHASHKEY_H
