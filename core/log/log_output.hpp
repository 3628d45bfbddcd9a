#pragma once

#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "core/log/log_queue.hpp"

namespace orvix {

// Where the process's log lines go, and from which level.
//
// Untouched, it is what spdlog's default logger is: level info, the default
// line pattern, standard output with colours on a colour terminal. The
// program may change the level and move the lines to standard error, to a
// file appended to, or to the queue that Python's logging reads.
//
// Driver threads log at any moment, and replacing spdlog's default logger
// while they do is a data race. So there is one logger for the life of the
// process, made and installed before any driver exists, whose one sink is a
// switch (spdlog's distributing sink): every line passes through the
// switch's lock, and a change of target replaces the sink behind it under
// that same lock. A line therefore goes whole to the old target or whole to
// the new one; none is lost or cut.
//
// fork(): a child forked while another thread was in the middle of a line
// inherits the switch's lock (or the console's, or the queue's) held by a
// thread it does not have, and would block at its first line. The one
// logging fork handler (fork_safe_logging.hpp) gives the child fresh locks
// and calls renew_in_forked_child(); nothing is taken in the parent, so a
// fork never waits for a line being written. In the child the queue starts
// empty and a "queue" target falls back to standard error, as nothing takes
// from the child's queue.
class LogOutput {
public:
    // The process's output: made on the first call and installed as spdlog's
    // default logger then, with its fork handler. Make the first call before
    // any other thread logs (the module does so at import). Never destroyed.
    static LogOutput& process();

    void set_level(spdlog::level::level_enum level) noexcept;
    spdlog::level::level_enum level() const noexcept;

    // "stdout", "stderr", "queue", or the path of a file to append to
    // (LogFileSink). A file that cannot be opened throws std::system_error
    // with the reason and leaves the target as it was. Any thread, at any
    // time; waits for a line being written to finish.
    void set_target(const std::string& target);

    // True while lines go to the queue.
    bool to_queue() const;

    // A "queue" target becomes "stderr"; any other stays. For process exit:
    // lines logged while the program ends, after the last take, then still
    // appear.
    void leave_queue();

    // The queue behind the "queue" target. It exists whatever the target,
    // and keeps its records when the target moves elsewhere.
    LogQueue& queue() noexcept { return *queue_; }

    // Applies ORVIX_LOG_LEVEL (a level word) and ORVIX_LOG_TARGET (a target
    // as set_target() takes it), when set and not empty. A value that is no
    // level, or a file that cannot be opened, is ignored with one warning
    // line naming it. Called once, at import.
    void apply_environment();

    // For the fork handler only, in the child, before anything else runs:
    // fresh locks, an empty queue, and "stderr" for a "queue" target. What a
    // lock guarded is kept when no thread held the lock at the fork; when
    // one did, it may be half-changed and is left behind, unread, for a new
    // one (a target being changed at that moment becomes "stderr"). Does
    // nothing before process() has run.
    static void renew_in_forked_child() noexcept;

private:
    class Switch;
    enum class Target { standard_output, standard_error, queue, file };

    LogOutput();
    void replace(std::shared_ptr<spdlog::sinks::sink> sink, Target target);


    std::shared_ptr<Switch> switch_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<LogQueue> queue_;
};

}  // namespace orvix
