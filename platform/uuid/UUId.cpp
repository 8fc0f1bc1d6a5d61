#include "busport/interfaces/UUId.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace {

// One generator per thread: building one opens the system's entropy source,
// and sharing one would need a lock. The generator draws from the operating
// system's random source, so identifiers cannot be guessed from earlier ones
// (reply topics are made from them).
boost::uuids::random_generator& generatorForThisThread() {
    thread_local boost::uuids::random_generator generator;
    return generator;
}

}  // namespace

UUId::UUId() : value(boost::uuids::to_string(generatorForThisThread()())) {}

UUId::UUId(const UUId& other) = default;

UUId& UUId::operator=(const UUId& other) = default;

UUId::~UUId() = default;

const std::string& UUId::getValue() const { return value; }
