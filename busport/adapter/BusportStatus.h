// BusportStatus: the outcome of IBusport::sendAndWait, held in 32 bits.
//
// STATUS_OK: a reply came back. STATUS_FAILED: no reply (refused, timed out,
// ended by "AgentShutdown" or interrupted) or a standard exception ended the
// request.
#ifndef BUSPORT_ADAPTER_BUSPORTSTATUS_H
#define BUSPORT_ADAPTER_BUSPORTSTATUS_H

#include <cstdint>

enum BusportStatus : std::int32_t {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
};

#endif  // BUSPORT_ADAPTER_BUSPORTSTATUS_H
