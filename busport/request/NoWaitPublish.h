// NoWaitPublish: marks the publishes the calling thread makes while one
// lives as requests whose sender does not block for the reply.
//
// A dispatcher may make a publishing thread wait to speed a request on its
// way: the NATS dispatcher flushes each request to its server and waits for
// the server's answer (a round trip, a millisecond at most), which costs a
// thread that is about to block for the reply nothing, but would stall a
// thread that drives thousands of requests without blocking. Inside a
// NoWaitPublish, such a dispatcher hands the request to its connection and
// returns: the request goes out with the connection's next write (within
// about a millisecond), together with the others made in between.
//
// asyncSendAndWait (AsyncRequest.h) makes one around its publish; a
// dispatcher asks active(). The mark covers everything the thread publishes
// meanwhile, deliveries inside that publish included (a request sent from
// there is merely written a little later). Scopes nest; each restores what
// it found.
//
// Thread safety: each thread has its own mark; a scope belongs to the
// thread that made it, which must also end it. The mark is a plain
// thread-local value: nothing runs when a thread starts or ends.
#ifndef BUSPORT_REQUEST_NOWAITPUBLISH_H
#define BUSPORT_REQUEST_NOWAITPUBLISH_H

#include "busport/Export.h"

class BUSPORT_EXPORT NoWaitPublish {
public:
    NoWaitPublish();
    ~NoWaitPublish();
    NoWaitPublish(const NoWaitPublish&) = delete;
    NoWaitPublish& operator=(const NoWaitPublish&) = delete;

    // Whether the calling thread is inside a NoWaitPublish.
    static bool active();

private:
    bool previous_;
};

#endif  // BUSPORT_REQUEST_NOWAITPUBLISH_H
