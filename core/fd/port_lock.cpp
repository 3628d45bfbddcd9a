/*
 * Takes a non-blocking exclusive flock on an open port and, when the port is held, words the
 * refusal with the holder's pid where one can be found. lock_port() and open_failure() each get
 * the device and inode from a stat call; flock_holder() then searches the text of /proc/locks for
 * them, and in_use() forms the message. The lookup runs after the refusal, so a holder that has
 * let go in between is no longer listed and the message carries no pid.
 */
#include "core/fd/port_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace orvix {

namespace {

std::string os_reason(int err) { return std::system_category().message(err); }

// The next run of non-blank characters of `text` from `at` on.
std::string_view next_word(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t from = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    return text.substr(from, at - from);
}

// Succeeds only when the whole text is the number: "12x" fails because parsing stops before the
// end, and an empty word fails too.
template <class Number>
bool read_number(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "08:01:1234": the device as major:minor in hexadecimal, then the inode in
// decimal, as the kernel writes them.
bool same_file(std::string_view field, dev_t device, ino_t inode) {
    const std::size_t first = field.find(':');
    // With no first colon, first + 1 would wrap round to 0 and search from the start, so npos is
    // passed on instead.
    const std::size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode_number = 0;
    // For "08:01:1234" this compares major 8, minor 1 and inode 1234; a minor written "10" is 16.
    return read_number(field.substr(0, first), major_number, 16) &&
           read_number(field.substr(first + 1, second - first - 1), minor_number, 16) &&
           read_number(field.substr(second + 1), inode_number) && major_number == major(device) &&
           minor_number == minor(device) && inode_number == inode;
}

std::string proc_locks() {
    std::ifstream file("/proc/locks");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string in_use(pid_t holder) {
    if (holder <= 0) return "in use by another process";
    const char* whose = holder == ::getpid() ? "in use by this process" : "in use by another process";
    return std::string(whose) + " (pid " + std::to_string(holder) + ")";
}

pid_t holder_of(const struct stat& file) { return flock_holder(proc_locks(), file.st_dev, file.st_ino); }

}  // namespace

pid_t flock_holder(std::string_view text, dev_t device, ino_t inode) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The line is dropped before it is parsed, so each `continue` below moves on to the next
        // one and the loop always ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; a waiter has "->"
        // after the number.
        std::size_t at = 0;
        next_word(line, at);
        // A waiter has "->" as its second word, so this test skips it along with locks of other
        // kinds.
        if (next_word(line, at) != "FLOCK") continue;
        next_word(line, at);  // ADVISORY
        next_word(line, at);  // READ or WRITE
        pid_t pid = 0;
        if (!read_number(next_word(line, at), pid)) continue;
        if (same_file(next_word(line, at), device, inode)) return pid > 0 ? pid : 0;
    }
    return 0;
}

std::string lock_port(int fd) {
    int result = 0;
    // A signal can interrupt the call even though it does not wait; only then is it tried again.
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return {};
    const int err = errno;
    if (err != EWOULDBLOCK) return os_reason(err);
    struct stat file {};
    // If fstat() fails, 0 stands for an unknown holder and the message leaves the pid out.
    return in_use(::fstat(fd, &file) == 0 ? holder_of(file) : 0);
}

std::string open_failure(const std::string& path, int err) {
    struct stat file {};
    if (err == EBUSY && ::stat(path.c_str(), &file) == 0) {
        // With no flock listed for the device, EBUSY falls through to the system's reason.
        if (const pid_t holder = holder_of(file)) return in_use(holder);
    }
    return os_reason(err);
}

}  // namespace orvix
