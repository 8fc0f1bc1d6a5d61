// BusportStatus: the outcome of IBusport::sendAndWait, held in 32 bits.
//
// STATUS_OK: a reply came back. STATUS_FAILED: none did, for one of the
// reasons DispatcherBusport.h lists under sendAndWait.
#ifndef BUSPORT_ADAPTER_BUSPORTSTATUS_H
#define BUSPORT_ADAPTER_BUSPORTSTATUS_H

#include <cstdint>

enum BusportStatus : std::int32_t {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
};

#endif  // BUSPORT_ADAPTER_BUSPORTSTATUS_H
