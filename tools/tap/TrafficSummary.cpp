#include "tools/tap/TrafficSummary.h"

#include <algorithm>
#include <vector>

#include "tools/tap/MessagePrinter.h"

namespace busport_tap {

void TrafficSummary::count(const SeenMessage& seen) {
    ++total_;
    if (seen.message) {
        ++counts_[{seen.message->getTargetTopic(), seen.message->getMessageType()}];
    } else {
        ++counts_[{"(malformed)", seen.subject}];
    }
}

std::string TrafficSummary::table() const {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"MESSAGES", "TOPIC", "TYPE"});
    for (const auto& entry : counts_) {
        rows.push_back({std::to_string(entry.second), MessagePrinter::shownText(entry.first.first),
                        MessagePrinter::shownText(entry.first.second)});
    }
    rows.push_back({std::to_string(total_), "(total)", ""});
    std::size_t widths[2] = {0, 0};
    for (const auto& row : rows) {
        widths[0] = std::max(widths[0], row[0].size());
        widths[1] = std::max(widths[1], row[1].size());
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line = std::string(widths[0] - row[0].size(), ' ') + row[0] + "  " + row[1];
        if (!row[2].empty()) {
            line += std::string(widths[1] - row[1].size(), ' ') + "  " + row[2];
        }
        table += line + "\n";
    }
    return table;
}

}  // namespace busport_tap
