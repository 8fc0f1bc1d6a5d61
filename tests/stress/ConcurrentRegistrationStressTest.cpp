// One thread makes adapters, registers and removes callbacks on them and
// destroys them, while four threads publish through the built-in hub to the
// topics those callbacks are on. Run under ThreadSanitizer, a change of a
// table that overlaps a delivery to it shows as a report; in every build the
// test checks what the callbacks saw:
//
// - a callback receives every publish that began after its registerCallback
//   returned, up to the last one that ended before its removal began;
// - what one publisher's thread delivers to it has no gap: once a delivery
//   reaches it, every later one from that thread does, until its removal;
// - no publish that began after its removal returned reaches it.
//
// "Began after" is made exact by the publishers' per-topic sequence numbers:
// a publisher takes its number with an acquire-release increment before it
// publishes, and the registering thread reads the counter with the same kind
// of operation (an increment by zero) after a change returns, so that every
// number above the one it read belongs to a publish that the change happened
// before. The duration is BUSPORT_TABLE_STRESS_SECONDS (default a quarter of
// a second), and the registrations are also bounded in number.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/stress/StressScale.h"

namespace {

using busport_test::scaledIterations;
using MessagePtr = boost::shared_ptr<LocalMessage>;

constexpr int kPublishers = 4;
constexpr int kTopics = 4;
constexpr int kAdapters = 8;
// An adapter is replaced once it has held this many registrations, so that
// the registrations waiting to be checked stay few.
constexpr std::size_t kRegistrationsPerAdapter = 16;
const char* const kType = "Tick";

std::string topicName(int topic) { return "event://stress/table/" + std::to_string(topic); }

std::chrono::duration<double> runTime() {
    const char* text = std::getenv("BUSPORT_TABLE_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return std::chrono::duration<double>(seconds > 0 ? seconds : 0.25);
}

// What one registration saw of one publisher's messages on its topic.
// Written only on that publisher's thread, read once the adapter is gone.
struct Seen {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t count = 0;
    std::uint32_t gaps = 0;
};

// One registerCallback, by sequence numbers of each publisher on its topic.
struct Registration {
    int topic = 0;
    bool removed = false;
    std::uint32_t lastBegunAtRegistration[kPublishers] = {};  // read after it returned
    std::uint32_t lastEndedAtRemoval[kPublishers] = {};       // read before the removal began
    std::uint32_t lastBegunAtRemoval[kPublishers] = {};       // read after it returned
    Seen seen[kPublishers];
};

// The publishers' counters per topic: of publishes begun (the number a
// publish carries) and of the last one ended.
struct Counters {
    std::atomic<std::uint32_t> begun[kPublishers][kTopics] = {};
    std::atomic<std::uint32_t> ended[kPublishers][kTopics] = {};
};

class Registrar {
public:
    explicit Registrar(Counters& counters) : counters_(counters) {}

    void step(std::mt19937& random) {
        Slot& slot = slots_[random() % kAdapters];
        if (!slot.adapter) {
            slot.adapter = std::make_unique<DispatcherBusport>();
        }
        const int topic = static_cast<int>(random() % kTopics);
        const unsigned action = random() % 8;
        if (action < 5) {
            add(slot, topic);
        } else if (action < 7) {
            remove(
                slot, [topic](const Registration& r) { return r.topic == topic; },
                [&slot, topic] { slot.adapter->unregisterCallbacks(MessageAddress(topicName(topic), kType)); });
        } else {
            remove(
                slot, [](const Registration&) { return true; }, [&slot] { slot.adapter->clearRegistrations(); });
        }
        if (slot.registrations.size() >= kRegistrationsPerAdapter) {
            replace(slot);
        }
    }

    void finish() {
        for (Slot& slot : slots_) {
            replace(slot);
        }
    }

    int registered = 0;
    int checked = 0;
    int missed = 0;      // registrations that lacked a publish they had to receive
    int gapped = 0;      // registrations whose deliveries from one thread had a gap
    int late = 0;        // registrations reached by a publish begun after their removal
    int neverHeard = 0;  // registrations with a publish due that heard nothing at all

private:
    struct Slot {
        std::unique_ptr<DispatcherBusport> adapter;
        std::vector<std::unique_ptr<Registration>> registrations;
    };

    std::uint32_t lastBegun(int publisher, int topic) {
        return counters_.begun[publisher][topic].fetch_add(0, std::memory_order_acq_rel);
    }

    void add(Slot& slot, int topic) {
        auto made = std::make_unique<Registration>();
        Registration* r = made.get();
        r->topic = topic;
        slot.registrations.push_back(std::move(made));
        slot.adapter->registerCallback(
            [r](MessagePtr message) {
                const CommonMessageProperties& stamp = message->getProperties();
                Seen& seen = r->seen[stamp.priority];
                const auto number = static_cast<std::uint32_t>(stamp.intProperty);
                if (seen.count == 0) {
                    seen.first = number;
                } else if (number != seen.last + 1) {
                    ++seen.gaps;
                }
                seen.last = number;
                ++seen.count;
            },
            MessageAddress(topicName(topic), kType));
        for (int p = 0; p < kPublishers; ++p) {
            r->lastBegunAtRegistration[p] = lastBegun(p, topic);
        }
        ++registered;
    }

    // Removes the slot's registrations that `chosen` picks, by `removal`.
    template <typename Chosen, typename Removal>
    void remove(Slot& slot, Chosen chosen, Removal removal) {
        std::vector<Registration*> removing;
        for (const std::unique_ptr<Registration>& r : slot.registrations) {
            if (!r->removed && chosen(*r)) {
                r->removed = true;
                removing.push_back(r.get());
                for (int p = 0; p < kPublishers; ++p) {
                    r->lastEndedAtRemoval[p] = counters_.ended[p][r->topic].load(std::memory_order_acquire);
                }
            }
        }
        removal();
        for (Registration* r : removing) {
            for (int p = 0; p < kPublishers; ++p) {
                r->lastBegunAtRemoval[p] = lastBegun(p, r->topic);
            }
        }
    }

    // Destroys the slot's adapter, which waits for its deliveries, then
    // checks what its registrations saw.
    void replace(Slot& slot) {
        if (!slot.adapter) {
            return;
        }
        remove(
            slot, [](const Registration&) { return true; }, [&slot] { slot.adapter.reset(); });
        for (const std::unique_ptr<Registration>& r : slot.registrations) {
            check(*r);
        }
        slot.registrations.clear();
    }

    void check(const Registration& r) {
        bool isMissed = false;
        bool isGapped = false;
        bool isLate = false;
        bool isNeverHeard = false;
        for (int p = 0; p < kPublishers; ++p) {
            const Seen& seen = r.seen[p];
            const std::uint32_t due = r.lastBegunAtRegistration[p] + 1;
            if (r.lastEndedAtRemoval[p] >= due) {
                isNeverHeard = isNeverHeard || seen.count == 0;
                isMissed = isMissed || seen.count == 0 || seen.first > due || seen.last < r.lastEndedAtRemoval[p];
            }
            isGapped = isGapped || seen.gaps != 0;
            isLate = isLate || (seen.count != 0 && seen.last > r.lastBegunAtRemoval[p]);
        }
        ++checked;
        missed += isMissed ? 1 : 0;
        gapped += isGapped ? 1 : 0;
        late += isLate ? 1 : 0;
        neverHeard += isNeverHeard ? 1 : 0;
    }

    Counters& counters_;
    Slot slots_[kAdapters];
};

TEST(ConcurrentRegistrationStressTest, CallbacksRegisteredWhilePublishersRunReceiveEveryLaterPublish) {
    MessageDispatcher* hub = MessageDispatcher::getInstance();
    Counters counters;
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + runTime();

    // Bounds for a machine that runs the publishers and never the registering
    // thread: each publisher stops after this many.
    const long kMostPublishes = scaledIterations(50000000);
    std::vector<std::thread> publishers;
    std::atomic<long> published{0};
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            const std::string topics[kTopics] = {topicName(0), topicName(1), topicName(2), topicName(3)};
            long own = 0;
            for (int topic = 0; !stop.load(std::memory_order_relaxed) && own < kMostPublishes;
                 topic = (topic + 1) % kTopics, ++own) {
                const std::uint32_t number = counters.begun[p][topic].fetch_add(1, std::memory_order_acq_rel) + 1;
                CommonMessageProperties properties;
                properties.targetTopic = topics[topic];
                properties.messageType = kType;
                properties.intProperty = static_cast<std::int32_t>(number);
                properties.priority = p;
                hub->publish(MessagePtr(new LocalMessage(properties)));
                counters.ended[p][topic].store(number, std::memory_order_release);
            }
            published += own;
        });
    }

    Registrar registrar(counters);
    std::mt19937 random(20260117);
    const int steps = scaledIterations(50000000);
    // A few steps at least, however late this thread gets to run.
    constexpr int kLeastSteps = 100;
    for (int step = 0; step < steps && (step < kLeastSteps || std::chrono::steady_clock::now() < deadline); ++step) {
        registrar.step(random);
    }
    registrar.finish();
    stop = true;
    for (std::thread& publisher : publishers) {
        publisher.join();
    }

    EXPECT_GT(registrar.registered, 0);
    EXPECT_EQ(registrar.checked, registrar.registered);
    EXPECT_EQ(registrar.missed, 0) << "of " << registrar.checked << " registrations, " << registrar.neverHeard
                                   << " heard nothing of a publisher they had to hear";
    EXPECT_EQ(registrar.gapped, 0);
    EXPECT_EQ(registrar.late, 0);
    std::cout << registrar.registered << " registrations checked against " << published.load() << " publishes\n";
}

}  // namespace
