#include "busport/interfaces/IMessageSink.h"

#include <string>

#include "busport/interfaces/MessageDispatcher.h"

IMessageSink::IMessageSink() : unsubscribeOnDestroy(true) {}

IMessageSink::IMessageSink(const IMessageSink& other) : unsubscribeOnDestroy(other.unsubscribeOnDestroy) {}

IMessageSink& IMessageSink::operator=(const IMessageSink& other) {
    unsubscribeOnDestroy = other.unsubscribeOnDestroy;
    return *this;
}

// An exception from the dispatcher here would end the process: destructors
// are noexcept. The stand-in hub's unsubscribe does not throw.
IMessageSink::~IMessageSink() { endSubscriptions(); }

void IMessageSink::endSubscriptions() {
    if (!unsubscribeOnDestroy) {
        return;
    }
    unsubscribeOnDestroy = false;
    const std::string allTopics;
    MessageDispatcher::getInstance()->unsubscribe(this, allTopics);
}
