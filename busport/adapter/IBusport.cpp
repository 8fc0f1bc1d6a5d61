/*
 * Supplies the bus interface's one out-of-line definition.
 */
#include "busport/adapter/IBusport.h"

// Under the Itanium ABI, this key function places the vtable here.
IBusport::~IBusport() = default;
