/*
 * Defines the interface's destructor out of line, in one place.
 */
#include "busport/interfaces/ISerializable.h"

ISerializable::~ISerializable() = default;
