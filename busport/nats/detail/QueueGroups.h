// QueueGroups: the topics whose NATS subscription in this process joins a
// queue group (NatsOptions::queueGroups), checked once at construction.
//
// Internal to busport::nats. A group name goes into the client's protocol
// line as it is, so only names that the server takes as a queue name and
// that cannot inject protocol are accepted: 1 to kMaxQueueNameBytes bytes of
// letters, digits, '-' and '_', in parts joined by single dots. The agent
// event topic and reply topics are never grouped: every process must see the
// agent's announcements, and replies travel to one requester's inbox, never
// on a subscription of their topic.
//
// Thread safety: immutable once made; any thread may read it.
#ifndef BUSPORT_NATS_DETAIL_QUEUEGROUPS_H
#define BUSPORT_NATS_DETAIL_QUEUEGROUPS_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace busport {
namespace detail {

constexpr std::size_t kMaxQueueNameBytes = 255;

// True when `name` is a queue name as the class comment says.
bool isQueueName(std::string_view name);

class QueueGroups {
public:
    QueueGroups() = default;
    // Throws std::invalid_argument naming the first entry that is refused:
    // a topic that cannot be grouped, or a group name that is no queue name.
    explicit QueueGroups(const std::map<std::string, std::string>& groups);

    // The group `topic` joins; null when it has none.
    const std::string* groupOf(const std::string& topic) const;
    bool grouped(const std::string& topic) const { return groupOf(topic) != nullptr; }
    bool empty() const { return groups_.empty(); }

private:
    std::map<std::string, std::string> groups_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_QUEUEGROUPS_H
