#include "busport/nats/NatsStatistics.h"

#include <string>

#include "busport/nats/detail/StatisticsFields.h"

namespace {

// A label value as the text format has it: backslash, double quote and
// newline escaped, every other byte as it is.
std::string labelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string NatsStatistics::toPrometheusText(const std::string& process) const {
    const std::string label = "{process=\"" + labelValue(process) + "\"} ";
    std::string out;
    for (const busport::detail::StatisticsField& field : busport::detail::kStatisticsFields) {
        const std::string name = std::string("busport_nats_") + field.metric + (field.counter ? "_total" : "");
        // The help texts are ours and hold neither '\\' nor a newline, the
        // two bytes a help line would have to escape.
        out += "# HELP " + name + " " + field.help + "\n";
        out += "# TYPE " + name + (field.counter ? " counter\n" : " gauge\n");
        out += name + label + std::to_string(this->*field.member) + "\n";
    }
    return out;
}
