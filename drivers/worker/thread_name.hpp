#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvix {

// Linux keeps at most 15 bytes of a thread's name (16 with the terminating
// zero) and refuses a longer one.
inline constexpr std::size_t kThreadNameBytes = 15;

// The name a source's worker thread carries, "orvix:<id>", cut to
// kThreadNameBytes at a UTF-8 character boundary: what `ps -L`, `top -H`,
// debuggers and /proc/<pid>/task/<tid>/comm show, and how a benchmark or a
// tool finds the thread of one source.
std::string worker_thread_name(std::string_view source_id);

// Gives the calling thread `name` (at most kThreadNameBytes bytes). Where
// the platform cannot name threads this does nothing; a name is a help for
// tools, never something to fail over.
void name_this_thread(const std::string& name) noexcept;

}  // namespace orvix
