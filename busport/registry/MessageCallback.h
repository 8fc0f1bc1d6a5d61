// MessageCallback: what a client registers for an address.
//
// A callable taking its own shared pointer to the delivered message and
// returning nothing. It may be empty; a ChannelRegistration refuses empty
// ones and runs a fresh copy of the stored callable for every message.
#ifndef BUSPORT_REGISTRY_MESSAGECALLBACK_H
#define BUSPORT_REGISTRY_MESSAGECALLBACK_H

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

class LocalMessage;

typedef boost::function<void(boost::shared_ptr<LocalMessage>)> MessageCallback;

#endif  // BUSPORT_REGISTRY_MESSAGECALLBACK_H
