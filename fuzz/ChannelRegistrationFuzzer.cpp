// Model-based fuzz target for ChannelRegistration.
//
// The input drives up to four tables with a sequence of operations: register,
// register an empty callback, unregister, clear, copy-construct, assign and
// deliver, over a small alphabet of texts so that equivalent keys split
// differently ("ab" + "c" and "a" + "bc") occur all the time. Each registered
// callback may act when it runs: register, unregister, clear, assign, copy,
// deliver again (nested) or throw, on the table delivering to it or another.
//
// The same operations run on a reference model: per table a plain list of
// (topic, type, id) in registration order, matched by equal concatenations.
// Removal from a table while it is being walked on this thread leaves a
// tombstone that the walk skips and that goes when the table's outermost walk
// ends; an entry added during a walk under the walked key is reached by it.
// Every delivery's sequence of called ids, every error line, and after every
// operation each table's full contents (probed with actions switched off) must
// agree with the model; any difference aborts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/registry/ChannelRegistration.h"
#include "busport/registry/MessageAddress.h"

namespace {

const char* const kTexts[] = {"", "a", "b", "c", "ab", "bc", "abc", "\x80", "a\x80"};
constexpr std::size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);
constexpr std::size_t kTables = 4;
// Nested deliveries deeper than this are skipped, by both sides alike.
constexpr std::size_t kMaxDepth = 4;
// After this many calls in one top-level operation callbacks only record
// themselves, so that callbacks registering callbacks always come to an end.
constexpr int kActiveCallBudget = 200;
constexpr std::size_t kMaxOperations = 64;

enum class Action : std::uint8_t {
    None,
    Register,
    RegisterEmpty,
    Unregister,
    Clear,
    AssignFrom,
    CopyInto,
    Deliver,
    Throw,
    Count
};

// What a callback does when it runs, fixed when it is registered.
struct Behaviour {
    Action action;
    std::size_t topic;    // index into kTexts
    std::size_t type;     // index into kTexts
    bool onCurrentTable;  // act on the innermost delivering table ...
    std::size_t table;    // ... or on this one
    std::size_t other;    // the source of AssignFrom, the target of CopyInto
    int newId;            // the id that Register gives the new callback
};

struct Thrown {};

std::string concatenation(std::size_t topic, std::size_t type) { return std::string(kTexts[topic]) + kTexts[type]; }

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "ChannelRegistration model mismatch: %s\n", what);
    std::abort();
}

// Counts error lines and keeps the last one.
class CountingLogger : public Logger {
public:
    void logError(const std::string& line) override {
        ++lines;
        last = line;
    }
    int lines = 0;
    std::string last;
};

// Messages for every (topic, type) of the alphabet, built once: making a
// message draws fresh identifiers, which is slow.
const boost::shared_ptr<LocalMessage>& messageFor(std::size_t topic, std::size_t type) {
    static const std::vector<boost::shared_ptr<LocalMessage>> messages = [] {
        std::vector<boost::shared_ptr<LocalMessage>> built;
        for (std::size_t t = 0; t < kTextCount; ++t) {
            for (std::size_t m = 0; m < kTextCount; ++m) {
                CommonMessageProperties properties;
                properties.targetTopic = kTexts[t];
                properties.messageType = kTexts[m];
                built.push_back(boost::shared_ptr<LocalMessage>(new LocalMessage(properties)));
            }
        }
        return built;
    }();
    return messages[topic * kTextCount + type];
}

// One (topic, type) for every distinct concatenation of two texts of the
// alphabet: probing these reaches every key that a table can hold.
const std::vector<std::pair<std::size_t, std::size_t>>& distinctKeys() {
    static const std::vector<std::pair<std::size_t, std::size_t>> keys = [] {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        std::vector<std::string> seen;
        for (std::size_t t = 0; t < kTextCount; ++t) {
            for (std::size_t m = 0; m < kTextCount; ++m) {
                const std::string key = concatenation(t, m);
                if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
                    seen.push_back(key);
                    found.emplace_back(t, m);
                }
            }
        }
        return found;
    }();
    return keys;
}

// Shared by both sides: the behaviours, and whether actions are switched off.
struct Script {
    std::vector<Behaviour> behaviours;
    bool quiet = false;
};

// Carries out a callback's scripted action on `tables`, the real tables or
// the model, so that both take exactly the same steps.
template <typename Tables>
void perform(Tables& tables, const Behaviour& b, std::size_t target) {
    switch (b.action) {
        case Action::None:
        case Action::Count:
            break;
        case Action::Register:
            tables.registerCB(target, b.topic, b.type, b.newId);
            break;
        case Action::RegisterEmpty:
            tables.registerEmpty(target, b.topic, b.type);
            break;
        case Action::Unregister:
            tables.unregister(target, b.topic, b.type);
            break;
        case Action::Clear:
            tables.clear(target);
            break;
        case Action::AssignFrom:
            tables.assign(target, b.other);
            break;
        case Action::CopyInto:
            tables.copyInto(b.other, target);
            break;
        case Action::Deliver:
            tables.deliver(target, b.topic, b.type);
            break;
        case Action::Throw:
            throw Thrown();
    }
}

// ---------------------------------------------------------------- real side

class Real {
public:
    explicit Real(Script& script) : script_(script) {
        previousLogger_ = Logger::setDefaultInstance(&logger_);
        for (auto& table : tables_) {
            table.reset(new ChannelRegistration());
        }
    }
    ~Real() {
        for (auto& table : tables_) {
            table.reset();
        }
        Logger::setDefaultInstance(previousLogger_);
    }

    struct Callback {
        Real* real;
        int id;
        void operator()(boost::shared_ptr<LocalMessage> message) const { real->onCall(id, message); }
    };

    void startOperation() {
        calls_.clear();
        activeCalls_ = 0;
    }
    const std::vector<int>& calls() const { return calls_; }
    int lines() const { return logger_.lines; }

    void registerCB(std::size_t table, std::size_t topic, std::size_t type, int id) {
        tables_[table]->registerCB(MessageAddress(kTexts[topic], kTexts[type]), Callback{this, id});
    }
    void registerEmpty(std::size_t table, std::size_t topic, std::size_t type) {
        const int before = logger_.lines;
        tables_[table]->registerCB(MessageAddress(kTexts[topic], kTexts[type]), MessageCallback());
        const std::string expected = std::string("] -> Busport: Error registering callback to topic ") + kTexts[topic] +
                                     " and type " + kTexts[type] + ". Callback reference is NULL";
        if (logger_.lines != before + 1 || logger_.last.size() < expected.size() ||
            logger_.last.compare(logger_.last.size() - expected.size(), expected.size(), expected) != 0) {
            mismatch("registering an empty callback did not write its one error line");
        }
    }
    void unregister(std::size_t table, std::size_t topic, std::size_t type) {
        tables_[table]->unregisterCBs(MessageAddress(kTexts[topic], kTexts[type]));
    }
    void clear(std::size_t table) { tables_[table]->unregisterAll(); }
    void assign(std::size_t to, std::size_t from) { *tables_[to] = *tables_[from]; }
    void copyInto(std::size_t to, std::size_t from) {
        if (depth(to) != 0) {
            return;  // never destroy a table that is delivering
        }
        tables_[to].reset(new ChannelRegistration(*tables_[from]));
    }
    void deliver(std::size_t table, std::size_t topic, std::size_t type) {
        if (delivering_.size() >= kMaxDepth) {
            return;
        }
        delivering_.push_back(table);
        struct Pop {
            std::vector<std::size_t>& stack;
            ~Pop() { stack.pop_back(); }
        } pop{delivering_};
        tables_[table]->executeRegisteredCBs(messageFor(topic, type));
    }
    // The ids that `table` calls for a message under `key`, actions off.
    std::vector<int> probe(std::size_t table, std::size_t topic, std::size_t type) {
        script_.quiet = true;
        calls_.clear();
        tables_[table]->executeRegisteredCBs(messageFor(topic, type));
        script_.quiet = false;
        return calls_;
    }

private:
    std::size_t depth(std::size_t table) const {
        std::size_t count = 0;
        for (std::size_t delivering : delivering_) {
            count += delivering == table ? 1 : 0;
        }
        return count;
    }

    void onCall(int id, const boost::shared_ptr<LocalMessage>& message) {
        if (!message) {
            mismatch("a callback got an empty message pointer");
        }
        calls_.push_back(id);
        if (script_.quiet || ++activeCalls_ > kActiveCallBudget) {
            return;
        }
        const Behaviour b = script_.behaviours[static_cast<std::size_t>(id)];
        const std::size_t target = b.onCurrentTable ? delivering_.back() : b.table;
        perform(*this, b, target);
    }

    Script& script_;
    CountingLogger logger_;
    Logger* previousLogger_;
    std::array<std::unique_ptr<ChannelRegistration>, kTables> tables_;
    std::vector<std::size_t> delivering_;
    std::vector<int> calls_;
    int activeCalls_ = 0;
};

// --------------------------------------------------------------- model side

class Model {
public:
    explicit Model(Script& script) : script_(script) {}

    void startOperation() {
        calls_.clear();
        activeCalls_ = 0;
    }
    const std::vector<int>& calls() const { return calls_; }
    int lines() const { return lines_; }

    void registerCB(std::size_t table, std::size_t topic, std::size_t type, int id) {
        tables_[table].entries.push_back({concatenation(topic, type), id, false});
    }
    void registerEmpty(std::size_t /*table*/, std::size_t /*topic*/, std::size_t /*type*/) { ++lines_; }
    void unregister(std::size_t table, std::size_t topic, std::size_t type) {
        remove(table, [&](const Entry& entry) { return entry.key == concatenation(topic, type); });
    }
    void clear(std::size_t table) {
        remove(table, [](const Entry&) { return true; });
    }
    void assign(std::size_t to, std::size_t from) {
        if (to == from) {
            return;
        }
        clear(to);
        const std::vector<Entry> source = tables_[from].entries;
        for (const Entry& entry : source) {
            if (!entry.removed) {
                tables_[to].entries.push_back(entry);
            }
        }
    }
    void copyInto(std::size_t to, std::size_t from) {
        if (tables_[to].depth != 0) {
            return;
        }
        std::vector<Entry> copied;
        for (const Entry& entry : tables_[from].entries) {
            if (!entry.removed) {
                copied.push_back(entry);
            }
        }
        tables_[to].entries = copied;
    }
    void deliver(std::size_t table, std::size_t topic, std::size_t type) {
        if (delivering_.size() >= kMaxDepth) {
            return;
        }
        Table& walked = tables_[table];
        delivering_.push_back(table);
        ++walked.depth;
        // Tombstones go when the outermost walk of the table ends, also when
        // a callback throws.
        struct EndWalk {
            Model& model;
            Table& walked;
            ~EndWalk() {
                model.delivering_.pop_back();
                if (--walked.depth == 0) {
                    std::vector<Entry> kept;
                    for (const Entry& entry : walked.entries) {
                        if (!entry.removed) {
                            kept.push_back(entry);
                        }
                    }
                    walked.entries = kept;
                }
            }
        } endWalk{*this, walked};
        const std::string key = concatenation(topic, type);
        for (std::size_t i = 0; i < walked.entries.size(); ++i) {
            const Entry entry = walked.entries[i];
            if (!entry.removed && entry.key == key) {
                onCall(entry.id);
            }
        }
    }
    std::vector<int> probe(std::size_t table, std::size_t topic, std::size_t type) const {
        std::vector<int> ids;
        const std::string key = concatenation(topic, type);
        for (const Entry& entry : tables_[table].entries) {
            if (entry.removed) {
                mismatch("the model kept a tombstone after its walk");
            }
            if (entry.key == key) {
                ids.push_back(entry.id);
            }
        }
        return ids;
    }

private:
    struct Entry {
        std::string key;  // topic + type
        int id;
        bool removed;
    };
    struct Table {
        std::vector<Entry> entries;  // registration order
        int depth = 0;               // walks of this table in progress
    };

    template <typename Matches>
    void remove(std::size_t table, Matches matches) {
        Table& changed = tables_[table];
        std::vector<Entry> kept;
        for (Entry& entry : changed.entries) {
            if (!matches(entry)) {
                kept.push_back(entry);
            } else if (changed.depth != 0) {
                entry.removed = true;
                kept.push_back(entry);
            }
        }
        changed.entries = kept;
    }

    void onCall(int id) {
        calls_.push_back(id);
        if (++activeCalls_ > kActiveCallBudget) {
            return;
        }
        const Behaviour b = script_.behaviours[static_cast<std::size_t>(id)];
        const std::size_t target = b.onCurrentTable ? delivering_.back() : b.table;
        perform(*this, b, target);
    }

    Script& script_;
    std::array<Table, kTables> tables_;
    std::vector<std::size_t> delivering_;
    std::vector<int> calls_;
    int activeCalls_ = 0;
    int lines_ = 0;
};

// ------------------------------------------------------------------ driver

std::size_t text(FuzzedDataProvider& input) { return input.ConsumeIntegralInRange<std::size_t>(0, kTextCount - 1); }
std::size_t table(FuzzedDataProvider& input) { return input.ConsumeIntegralInRange<std::size_t>(0, kTables - 1); }

// A new callback id with a behaviour read from the input; about half of them
// do nothing but record themselves.
int newCallback(Script& script, FuzzedDataProvider& input) {
    Behaviour b{};
    const auto kind = input.ConsumeIntegralInRange<unsigned>(0, 2 * static_cast<unsigned>(Action::Count) - 1);
    b.action = kind < static_cast<unsigned>(Action::Count) ? static_cast<Action>(kind) : Action::None;
    if (b.action != Action::None) {
        b.topic = text(input);
        b.type = text(input);
        b.onCurrentTable = input.ConsumeBool();
        b.table = table(input);
        b.other = table(input);
    }
    const int id = static_cast<int>(script.behaviours.size());
    script.behaviours.push_back(b);
    if (b.action == Action::Register) {
        // The callbacks that callbacks register do nothing themselves.
        script.behaviours[static_cast<std::size_t>(id)].newId = static_cast<int>(script.behaviours.size());
        script.behaviours.push_back(Behaviour{});
    }
    return id;
}

std::string printable(const std::vector<int>& ids, const char* side) {
    std::string text = std::string(" ") + side + " [";
    for (int id : ids) {
        text += " " + std::to_string(id);
    }
    return text + " ]";
}

// The top-level operations, numbered as the input reads them; 6 to 8 all
// deliver, the most common operation.
constexpr Action kOperations[] = {Action::Register, Action::RegisterEmpty, Action::Unregister,
                                  Action::Clear,    Action::CopyInto,      Action::AssignFrom,
                                  Action::Deliver,  Action::Deliver,       Action::Deliver};
constexpr unsigned kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

// A top-level operation as the behaviour of a callback would do it, so that
// both go through perform(): on table t1, from table t2 for the copy and the
// assignment, with the callback id that a registration gives.
struct Operation {
    Behaviour behaviour;
    std::size_t target;
};

Operation operation(unsigned op, std::size_t t1, std::size_t t2, std::size_t topic, std::size_t type, int id) {
    Behaviour b{};
    b.action = kOperations[op];
    b.topic = topic;
    b.type = type;
    b.other = b.action == Action::CopyInto ? t1 : t2;
    b.newId = id;
    return Operation{b, b.action == Action::CopyInto ? t2 : t1};
}

// Runs one top-level operation on one side; true when a callback's exception
// ended it.
template <typename Side>
bool runOperation(Side& side, const Operation& operation) {
    side.startOperation();
    try {
        perform(side, operation.behaviour, operation.target);
    } catch (const Thrown&) {
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // FUZZ_TRACE=1 prints every operation and the ids each side called, for
    // reading a failing input.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    Script script;
    Real real(script);
    Model model(script);

    for (std::size_t step = 0; step < kMaxOperations && input.remaining_bytes() > 0; ++step) {
        const unsigned op = input.ConsumeIntegralInRange<unsigned>(0, kOperationCount - 1);
        const std::size_t t1 = table(input);
        const std::size_t t2 = table(input);
        const std::size_t topic = text(input);
        const std::size_t type = text(input);
        const int id = op == 0 ? newCallback(script, input) : -1;
        if (trace && id >= 0) {
            const Behaviour& b = script.behaviours[static_cast<std::size_t>(id)];
            std::fprintf(stderr, "callback %d: action %d (\"%s\", \"%s\") %s table %zu other %zu new id %d\n", id,
                         static_cast<int>(b.action), kTexts[b.topic], kTexts[b.type],
                         b.onCurrentTable ? "current" : "fixed", b.table, b.other, b.newId);
        }

        const Operation next = operation(op, t1, t2, topic, type, id);
        const bool realThrew = runOperation(real, next);
        const bool modelThrew = runOperation(model, next);
        if (realThrew != modelThrew) {
            mismatch("a callback's exception reached one side only");
        }
        if (trace) {
            std::fprintf(stderr, "op %u tables %zu %zu address (\"%s\", \"%s\") id %d:%s", op, t1, t2, kTexts[topic],
                         kTexts[type], id, printable(real.calls(), "real").c_str());
            std::fprintf(stderr, "%s\n", printable(model.calls(), " model").c_str());
        }
        if (real.calls() != model.calls()) {
            mismatch("a delivery called other callbacks, or in another order, than the model");
        }
        if (real.lines() != model.lines()) {
            mismatch("the number of error lines differs from the model");
        }
        for (std::size_t t = 0; t < kTables; ++t) {
            for (const auto& key : distinctKeys()) {
                if (real.probe(t, key.first, key.second) != model.probe(t, key.first, key.second)) {
                    mismatch("a table's contents differ from the model");
                }
            }
        }
    }
    return 0;
}
