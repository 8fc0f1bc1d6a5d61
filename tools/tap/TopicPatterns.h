// TopicPatterns: which busport topics `busport-tap sub` shows.
//
// A pattern is an exact topic, or a prefix when it ends in '*' ("service://*"
// matches every topic that starts with "service://"); no pattern at all
// matches every topic. Topics are byte strings and are compared as such:
// '.', '>', spaces and bytes >= 128 are ordinary bytes here, unlike in NATS
// subjects. (A topic that itself ends in '*' is matched by the pattern of
// the same spelling too, as a prefix of itself.)
//
// Thread safety: immutable once made.
#ifndef BUSPORT_TOOLS_TAP_TOPICPATTERNS_H
#define BUSPORT_TOOLS_TAP_TOPICPATTERNS_H

#include <string>
#include <string_view>
#include <vector>

namespace busport_tap {

class TopicPatterns {
public:
    explicit TopicPatterns(const std::vector<std::string>& patterns);

    bool matches(std::string_view topic) const;
    // True when no pattern was given.
    bool matchesEverything() const { return exact_.empty() && prefixes_.empty(); }

private:
    std::vector<std::string> exact_;
    std::vector<std::string> prefixes_;
};

}  // namespace busport_tap

#endif  // BUSPORT_TOOLS_TAP_TOPICPATTERNS_H
