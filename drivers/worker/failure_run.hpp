#pragma once

#include <cstdint>

namespace orvix {

// Tells a poll loop which failures to log, so a device that stays broken
// writes two lines (the first failure, then the recovery) instead of one per
// poll. Used on one thread only.
class FailureRun {
public:
    // Records one failure; true when it starts a new run (log this one).
    bool failed() { return failures_++ == 0; }

    // Records one success; the number of failures of the run it ends, 0 when
    // there was none (nothing to log).
    std::uint64_t succeeded() {
        const std::uint64_t ended = failures_;
        failures_ = 0;
        return ended;
    }

private:
    std::uint64_t failures_ = 0;
};

}  // namespace orvix
