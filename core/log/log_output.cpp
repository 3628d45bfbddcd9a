#include "core/log/log_output.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log/fork_safe_logging.hpp"
#include "core/log/log_file_sink.hpp"
#include "core/log/log_levels.hpp"

namespace orvix {

// spdlog's distributing sink, with what its lock guards opened to the
// output: the current target, and the lock itself for the fork handler.
class LogOutput::Switch : public spdlog::sinks::dist_sink_mt {
public:
    using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

    explicit Switch(std::shared_ptr<spdlog::sinks::sink> first) : dist_sink({std::move(first)}) {}

    std::mutex& lock() noexcept { return mutex_; }

    // With lock() held: puts `sinks` in place of the current ones, which it
    // hands back, and records the target.
    void swap_in(Sinks& sinks, Target now) noexcept {
        // Marks the few stores during which the list is half-swapped, for a
        // child forked meanwhile.
        changing_.store(true, std::memory_order_relaxed);
        sinks.swap(sinks_);
        target = now;
        changing_.store(false, std::memory_order_relaxed);
    }

    // In a forked child, alone: see LogOutput::renew_in_forked_child().
    void renew_in_child() noexcept {
        if (!mutex_.try_lock()) ::new (&mutex_) std::mutex();
        else mutex_.unlock();
        if (changing_.load(std::memory_order_relaxed)) {
            ::new (&sinks_) Sinks();  // the half-swapped list is left behind
            target = Target::queue;   // so that the child gets standard error
            changing_.store(false, std::memory_order_relaxed);
        }
        if (target != Target::queue) return;
        try {
            Sinks fallback{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
            std::lock_guard<std::mutex> guard(mutex_);
            swap_in(fallback, Target::standard_error);
        } catch (...) {
            // Out of memory in the child: its lines keep going to the queue.
        }
    }

    Target target = Target::standard_output;  // with lock() held

private:
    std::atomic<bool> changing_{false};
};

namespace {

std::atomic<LogOutput*> the_output{nullptr};  // set once, by process()

}  // namespace

LogOutput::LogOutput()
    : switch_(std::make_shared<Switch>(std::make_shared<spdlog::sinks::stdout_color_sink_mt>())),
      logger_(std::make_shared<spdlog::logger>("", switch_)),
      queue_(std::make_shared<LogQueue>()) {
    // The level spdlog's default logger has (info, unless changed before);
    // name, pattern and flush level are a new logger's, as they are the
    // default logger's.
    logger_->set_level(spdlog::default_logger_raw()->level());
}

LogOutput& LogOutput::process() {
    static LogOutput* const output = [] {
        auto* made = new LogOutput();
        spdlog::set_default_logger(made->logger_);
        the_output.store(made);
        renew_logging_locks_in_forked_children();
        return made;
    }();
    return *output;
}

void LogOutput::set_level(spdlog::level::level_enum level) noexcept { logger_->set_level(level); }

spdlog::level::level_enum LogOutput::level() const noexcept { return logger_->level(); }

void LogOutput::set_target(const std::string& target) {
    if (target == "stdout") {
        replace(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(), Target::standard_output);
    } else if (target == "stderr") {
        replace(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(), Target::standard_error);
    } else if (target == "queue") {
        replace(queue_, Target::queue);
    } else {
        replace(std::make_shared<LogFileSink>(target), Target::file);  // throws before anything changes
    }
}

void LogOutput::replace(std::shared_ptr<spdlog::sinks::sink> sink, Target target) {
    Switch::Sinks old{std::move(sink)};
    {
        std::lock_guard<std::mutex> lock(switch_->lock());
        switch_->swap_in(old, target);
    }
    // The old sink (a file's descriptor, say) is released here, outside the
    // lock the drivers wait on.
}

bool LogOutput::to_queue() const {
    std::lock_guard<std::mutex> lock(switch_->lock());
    return switch_->target == Target::queue;
}

void LogOutput::leave_queue() {
    Switch::Sinks old{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
    std::lock_guard<std::mutex> lock(switch_->lock());
    if (switch_->target == Target::queue) switch_->swap_in(old, Target::standard_error);
}

void LogOutput::apply_environment() {
    const char* level_word = std::getenv("ORVIX_LOG_LEVEL");
    const char* target = std::getenv("ORVIX_LOG_TARGET");
    bool unknown_level = false;
    if (level_word != nullptr && *level_word != '\0') {
        if (const auto level = log_level_from_word(level_word)) {
            set_level(*level);
        } else {
            unknown_level = true;
        }
    }
    std::string target_failure;
    if (target != nullptr && *target != '\0') {
        try {
            set_target(target);
        } catch (const std::system_error& e) {
            target_failure = e.code().message();
        }
    }
    // Written once both are applied, so they go where the lines now go.
    if (unknown_level) {
        spdlog::warn("Ignoring ORVIX_LOG_LEVEL={}: not one of trace, debug, info, warning, error, "
                     "critical, off",
                     level_word);
    }
    if (!target_failure.empty()) {
        spdlog::warn("Ignoring ORVIX_LOG_TARGET={}: {}", target, target_failure);
    }
}

void LogOutput::renew_in_forked_child() noexcept {
    LogOutput* output = the_output.load();
    if (output == nullptr) return;
    output->queue_->renew_in_child();
    output->switch_->renew_in_child();
}

}  // namespace orvix
