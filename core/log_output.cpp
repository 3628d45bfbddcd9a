#include "core/log_output.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log_file_sink.hpp"
#include "core/log_levels.hpp"

namespace orvix {

// spdlog's distributing sink, with what its lock guards opened to the
// output: the current target, and the lock itself for the fork handler.
class LogOutput::Switch : public spdlog::sinks::dist_sink_mt {
public:
    explicit Switch(std::shared_ptr<spdlog::sinks::sink> first) : dist_sink({std::move(first)}) {}

    std::mutex& lock() noexcept { return mutex_; }
    // Both only with lock() held.
    std::vector<std::shared_ptr<spdlog::sinks::sink>>& held_sinks() noexcept { return sinks_; }
    Target target = Target::standard_output;
};

namespace {

LogOutput* the_output = nullptr;  // set once, before the fork handler can run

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
        the_output = made;
        ::pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child);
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
    std::vector<std::shared_ptr<spdlog::sinks::sink>> old{std::move(sink)};
    {
        std::lock_guard<std::mutex> lock(switch_->lock());
        old.swap(switch_->held_sinks());
        switch_->target = target;
    }
    // The old sink (a file's descriptor, say) is released here, outside the
    // lock the drivers wait on.
}

bool LogOutput::to_queue() const {
    std::lock_guard<std::mutex> lock(switch_->lock());
    return switch_->target == Target::queue;
}

void LogOutput::leave_queue() {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> old{
        std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
    std::lock_guard<std::mutex> lock(switch_->lock());
    if (switch_->target != Target::queue) return;
    old.swap(switch_->held_sinks());
    switch_->target = Target::standard_error;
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

// The locks in the order a line takes them: the switch's, then the
// console's or the queue's (whichever the target is) inside it.
void LogOutput::lock_for_fork() noexcept {
    the_output->switch_->lock().lock();
    spdlog::details::console_mutex::mutex().lock();
    the_output->queue_->fork_lock().lock();
}

void LogOutput::unlock_in_parent() noexcept {
    the_output->queue_->fork_lock().unlock();
    spdlog::details::console_mutex::mutex().unlock();
    the_output->switch_->lock().unlock();
}

void LogOutput::unlock_in_child() noexcept {
    LogOutput& output = *the_output;
    output.queue_->renew_in_child();
    output.queue_->fork_lock().unlock();
    spdlog::details::console_mutex::mutex().unlock();
    if (output.switch_->target == Target::queue) {
        // Nothing takes from the child's queue: its lines go to standard
        // error instead. Swapped under the lock, released after it.
        std::vector<std::shared_ptr<spdlog::sinks::sink>> old{
            std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
        old.swap(output.switch_->held_sinks());
        output.switch_->target = Target::standard_error;
        output.switch_->lock().unlock();
        return;
    }
    output.switch_->lock().unlock();
}

}  // namespace orvix
