#include "tools/tap/TopicPatterns.h"

#include <algorithm>

namespace busport_tap {

TopicPatterns::TopicPatterns(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (!pattern.empty() && pattern.back() == '*') {
            prefixes_.push_back(pattern.substr(0, pattern.size() - 1));
        } else {
            exact_.push_back(pattern);
        }
    }
}

bool TopicPatterns::matches(std::string_view topic) const {
    if (matchesEverything()) {
        return true;
    }
    return std::any_of(exact_.begin(), exact_.end(), [topic](const std::string& exact) { return topic == exact; }) ||
           std::any_of(prefixes_.begin(), prefixes_.end(),
                       [topic](const std::string& prefix) { return topic.substr(0, prefix.size()) == prefix; });
}

}  // namespace busport_tap
