/*
 * Keeps a message's properties, set at construction, beside a shared payload that can be replaced
 * later. The topic and type getters return references into the message, so callers must not hold
 * them beyond its lifetime.
 */
#include "busport/interfaces/LocalMessage.h"

#include <utility>

LocalMessage::LocalMessage(CommonMessageProperties properties) : properties(std::move(properties)) {}

LocalMessage::~LocalMessage() = default;

void LocalMessage::setPayload(boost::shared_ptr<ISerializable> newPayload) { payload = std::move(newPayload); }

boost::shared_ptr<ISerializable> LocalMessage::getPayload() const { return payload; }

const std::string& LocalMessage::getTargetTopic() const { return properties.targetTopic; }

const std::string& LocalMessage::getMessageType() const { return properties.messageType; }

const std::string& LocalMessage::getReplyTopic() const { return properties.replyTopic; }

const CommonMessageProperties& LocalMessage::getProperties() const { return properties; }
