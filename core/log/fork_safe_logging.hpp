#pragma once

namespace orvix {

// A forked child has only the thread that forked. If another thread was in
// the middle of writing a log line at that moment, the logger's lock is
// inherited held, by a thread the child does not have: the child's first log
// line (building a runtime logs) would wait for ever. Registers, once, a
// handler that gives every forked child fresh logging locks: the console's,
// and those of the log output's switch and queue (LogOutput). Nothing is taken
// in the parent, so a fork never waits for a log line to be written (which
// could itself wait for the forking thread: standard output drained by a
// Python thread).
void renew_logging_locks_in_forked_children() noexcept;

}  // namespace orvix
