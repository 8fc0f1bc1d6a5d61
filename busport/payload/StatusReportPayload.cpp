#include "busport/payload/StatusReportPayload.h"

#include <utility>

StatusReportPayload::StatusReportPayload() : code(0) {}

StatusReportPayload::StatusReportPayload(std::int32_t code, const std::string& message)
    : code(code), message(message) {}

StatusReportPayload::StatusReportPayload(std::int32_t code, std::string&& message)
    : code(code), message(std::move(message)) {}

StatusReportPayload::StatusReportPayload(const StatusReportPayload& other) = default;

StatusReportPayload& StatusReportPayload::operator=(const StatusReportPayload& other) = default;

StatusReportPayload::~StatusReportPayload() = default;

// encodeMessage finds the codec by this name and sends it along for the receiver's lookup, so
// changing it breaks exchange with existing peers.
std::string StatusReportPayload::getSerializableType() const { return "StatusReport"; }

std::int32_t StatusReportPayload::getCode() const { return code; }

void StatusReportPayload::setCode(std::int32_t newCode) { code = newCode; }

std::string StatusReportPayload::getMessage() const { return message; }

std::string_view StatusReportPayload::getMessageView() const { return message; }

void StatusReportPayload::setMessage(const std::string& newMessage) { message = newMessage; }
