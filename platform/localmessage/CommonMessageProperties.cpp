#include "busport/interfaces/CommonMessageProperties.h"

#include <string>
#include <utility>

CommonMessageProperties::CommonMessageProperties() : intProperty(0), priority(0) {}

CommonMessageProperties::CommonMessageProperties(const CommonMessageProperties& other) = default;

CommonMessageProperties& CommonMessageProperties::operator=(const CommonMessageProperties& other) = default;

namespace {

// `text`, moved out unless it is empty. A record's texts often are (the
// sender's name, the reply topic of a message that wants no answer), and
// moving an empty std::string still copies its inline buffer through a call.
// Either way `text` is left empty, as a moved-from text is.
std::string takeText(std::string& text) noexcept { return text.empty() ? std::string() : std::move(text); }

}  // namespace

CommonMessageProperties::CommonMessageProperties(CommonMessageProperties&& other) noexcept
    : messageId(std::move(other.messageId)),
      messageType(takeText(other.messageType)),
      intProperty(other.intProperty),
      replyTopic(takeText(other.replyTopic)),
      targetTopic(takeText(other.targetTopic)),
      attachment(std::move(other.attachment)),
      suppliedId(std::move(other.suppliedId)),
      senderName(takeText(other.senderName)),
      priority(other.priority) {}

CommonMessageProperties& CommonMessageProperties::operator=(CommonMessageProperties&& other) noexcept = default;

CommonMessageProperties::~CommonMessageProperties() = default;
