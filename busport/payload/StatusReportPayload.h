// StatusReportPayload: a message payload carrying a status code and a text.
//
// Its type name is "StatusReport". It travels as
// boost::shared_ptr<ISerializable>, handed to LocalMessage::setPayload or to
// DispatcherHelper; the last shared pointer deletes it through ISerializable,
// which releases the text. Copies are independent.
//
// Thread safety: const operations may run on several threads at once;
// setCode, setMessage, assignment and destruction must not overlap any other
// use of the same payload (a payload delivered to several sinks is read by
// all of them).
#ifndef BUSPORT_PAYLOAD_STATUSREPORTPAYLOAD_H
#define BUSPORT_PAYLOAD_STATUSREPORTPAYLOAD_H

#include <cstdint>
#include <string>
#include <string_view>

#include "busport/Export.h"
#include "busport/interfaces/ISerializable.h"

class BUSPORT_EXPORT StatusReportPayload : public ISerializable {
public:
    // Code 0, empty message.
    StatusReportPayload();
    StatusReportPayload(std::int32_t code, const std::string& message);
    // Takes the message's text over instead of copying it.
    StatusReportPayload(std::int32_t code, std::string&& message);
    StatusReportPayload(const StatusReportPayload& other);
    StatusReportPayload& operator=(const StatusReportPayload& other);
    ~StatusReportPayload() override;

    // "StatusReport", whatever the code and message.
    std::string getSerializableType() const override;

    std::int32_t getCode() const;
    void setCode(std::int32_t code);
    // A copy of the message.
    std::string getMessage() const;
    // The message itself, without a copy: valid while the payload lives and
    // until the next setMessage or assignment.
    std::string_view getMessageView() const;
    void setMessage(const std::string& message);

private:
    std::int32_t code;
    std::string message;
};

#endif  // BUSPORT_PAYLOAD_STATUSREPORTPAYLOAD_H
