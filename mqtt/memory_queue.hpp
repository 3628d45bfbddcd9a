#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/outbox.hpp"

namespace orvix {

// The outbox in memory: at most `bound` records waiting to be handed out;
// taking more drops the oldest of those (counted in `dropped`). Records
// handed out are kept, outside the bound, until acknowledged.
class MemoryQueue final : public Outbox {
public:
    explicit MemoryQueue(std::size_t bound);

    void append(const std::vector<TakenRecord>& records) override;
    bool next(Handed& out) override;
    void give_back() override;
    void acknowledged(std::uint64_t serial) override;
    void rewind() override;
    OutboxCounts counts() const override;

private:
    struct Record {
        const std::string* topic;  // one of topics_'s keys
        std::string payload;
        bool acked = false;
    };

    const std::string* intern(std::string_view topic);
    void trim();

    std::size_t bound_;
    std::unordered_map<std::string, char> topics_;  // only the keys matter: they never move
    std::deque<Record> waiting_;                     // not handed out, oldest first
    std::deque<Record> handed_;                      // handed out, oldest first; serials follow on
    std::uint64_t first_serial_ = 0;                 // serial of handed_.front()
    std::uint64_t taken_ = 0;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace orvix
