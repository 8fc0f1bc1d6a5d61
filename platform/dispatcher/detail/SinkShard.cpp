#include "platform/dispatcher/detail/SinkShard.h"

namespace busport {
namespace detail {

SinkShard::~SinkShard() {
    live.forEach([](const SinkRecord* record) { delete record; });
    deleteChain(retired, &SinkRecord::nextRetired);
    deleteChain(free, &SinkRecord::nextFree);
}

SinkRecord& SinkShard::take(IMessageSink* sink) {
    SinkRecord* record = free;
    // A record that has served its last generation is never handed out
    // again (see SinkRecord::serving): it waits at the head of the list
    // until reclaim() deletes it, and new records are made meanwhile.
    if (record == nullptr || isSpent(*record)) {
        record = new SinkRecord(*this);
    } else {
        popFree();
    }
    record->sink = sink;
    record->unsubscribers = 0;
    record->drainedOut = false;
    // Before any topic lists the record again (under a topic lock, which
    // publishers take too), and seen by stale publishers, who load it
    // after counting themselves in.
    const std::uint32_t generation = record->serving.load() >> 1U;
    record->serving.store(((generation + 1) << 1U) | SinkRecord::kLive);
    return *record;
}

void SinkShard::forgetIfIdle(SinkRecord& record) noexcept {
    if (!record.retired || record.unsubscribers > 0 || (!record.drainedOut && record.inFlight.load() > 0)) {
        return;
    }
    for (SinkRecord** link = &retired; *link != nullptr; link = &(*link)->nextRetired) {
        if (*link == &record) {
            *link = record.nextRetired;
            record.nextRetired = nullptr;
            record.retired = false;
            makeFree(record);
            return;
        }
    }
}

void SinkShard::reclaim(DeletedRecords& deleted) noexcept {
    int advances = 0;
    bool allPast = false;
    while (free != nullptr && (freeCount > kKeptRecords || isSpent(*free))) {
        if (free->freeSince == SinkRecord::kNotTagged) {
            tagFree();
        }
        if (!allPast && !epoch->isPast(free->freeSince)) {
            // Every record listed became free in the current epoch or
            // before: two steps on, all are past.
            if (advances == 2 || (freeCount <= kKeptRecords + kAdvanceBatch && !isSpent(*free))) {
                return;
            }
            const busport::detail::EpochDomain::Advance advanced = epoch->tryAdvance();
            if (advanced == busport::detail::EpochDomain::Advance::kBlocked) {
                return;
            }
            // With no publish running at all, every record listed (each
            // made free before that call) is out of reach already.
            allPast = advanced == busport::detail::EpochDomain::Advance::kQuiescent;
            ++advances;
            continue;
        }
        SinkRecord* const record = free;
        popFree();
        deleted.add(*record);
    }
}

void SinkShard::tagFree() noexcept {
    // Taken now, after each of these records left its topics (under this
    // lock, which the thread that made it free held too): later than each
    // one's own would have been, so each is deleted no sooner than it may
    // be. The records tagged before are all ahead of these, with tags no
    // greater, so the list stays oldest first.
    const std::uint64_t tag = epoch->tagRetirement();
    for (SinkRecord* record = free; record != nullptr; record = record->nextFree) {
        if (record->freeSince == SinkRecord::kNotTagged) {
            record->freeSince = tag;
        }
    }
}

void SinkShard::makeFree(SinkRecord& record) noexcept {
    record.sink = nullptr;
    record.freeSince = SinkRecord::kNotTagged;
    record.nextFree = nullptr;
    (lastFree != nullptr ? lastFree->nextFree : free) = &record;
    lastFree = &record;
    ++freeCount;
}

void SinkShard::deleteChain(SinkRecord* first, SinkRecord* SinkRecord::*next) noexcept {
    while (first != nullptr) {
        SinkRecord* const following = first->*next;
        delete first;
        first = following;
    }
}

}  // namespace detail
}  // namespace busport
