#include "busport/request/NoWaitPublish.h"

namespace {

// A plain value, zero at thread start, with nothing to destroy.
thread_local bool noWait;

}  // namespace

NoWaitPublish::NoWaitPublish() : previous_(noWait) { noWait = true; }

NoWaitPublish::~NoWaitPublish() { noWait = previous_; }

bool NoWaitPublish::active() { return noWait; }
