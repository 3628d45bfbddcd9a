/*
 * Moves records between two deques: append() adds to waiting_, next() takes the oldest into
 * handed_, and acknowledged() finishes them there. give_back() undoes the latest next(), while
 * rewind() returns whatever is still unacknowledged. No method locks, so the caller must serialise
 * the calls.
 */
#include "mqtt/memory_queue.hpp"

#include <stdexcept>

namespace orvix {

MemoryQueue::MemoryQueue(std::size_t bound) : bound_(bound) {
    if (bound == 0) throw std::invalid_argument("the queue must hold at least one record");
}

const std::string* MemoryQueue::intern(std::string_view topic) {
    auto found = topics_.find(std::string(topic));
    if (found == topics_.end()) found = topics_.emplace(std::string(topic), '\0').first;
    return &found->first;
}

void MemoryQueue::trim() {
    while (waiting_.size() > bound_) {
        waiting_.pop_front();
        ++dropped_;
    }
}

void MemoryQueue::append(const std::vector<TakenRecord>& records) {
    const std::string* topic = nullptr;
    std::string_view last;
    for (const TakenRecord& record : records) {
        // A run of records with one topic costs a single lookup.
        if (topic == nullptr || record.topic != last) {
            topic = intern(record.topic);
            last = *topic;
        }
        waiting_.push_back(Record{topic, std::string(record.payload)});
    }
    taken_ += records.size();
    trim();
}

bool MemoryQueue::next(Handed& out) {
    if (waiting_.empty()) return false;
    handed_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    const Record& record = handed_.back();
    out.topic = record.topic->c_str();
    out.payload = record.payload;
    // With first_serial_ 10 and two records already out, this one is the third and gets 12; after
    // give_back() the next one gets 12 again.
    out.serial = first_serial_ + handed_.size() - 1;
    return true;
}

void MemoryQueue::give_back() {
    if (handed_.empty()) throw std::logic_error("nothing was handed out");
    waiting_.push_front(std::move(handed_.back()));
    handed_.pop_back();
}

void MemoryQueue::acknowledged(std::uint64_t serial) {
    if (serial < first_serial_ || serial - first_serial_ >= handed_.size()) return;
    Record& record = handed_[serial - first_serial_];
    if (record.acked) return;
    record.acked = true;
    record.payload = std::string();
    ++published_;
    // Acknowledgements may come out of order: with 10, 11 and 12 out, 11 only frees its payload,
    // then 10 removes both and first_serial_ becomes 12.
    while (!handed_.empty() && handed_.front().acked) {
        handed_.pop_front();
        ++first_serial_;
    }
}

void MemoryQueue::rewind() {
    // Acknowledged ones are done with; the rest go back in front, in order.
    std::deque<Record> back;
    for (Record& record : handed_)
        if (!record.acked) back.push_back(std::move(record));
    // Serials given out before are not used again, so a late acknowledgement falls below
    // first_serial_ and is ignored.
    first_serial_ += handed_.size();
    handed_.clear();
    waiting_.insert(waiting_.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
    // The returned records are now the oldest and go first: with a bound of 3, three waiting and
    // two returned, both returned ones are dropped.
    trim();
}

OutboxCounts MemoryQueue::counts() const {
    OutboxCounts counts;
    counts.taken = taken_;
    counts.published = published_;
    counts.dropped = dropped_;
    counts.waiting = taken_ - published_ - dropped_;
    return counts;
}

}  // namespace orvix
