/*
 * Makes every user of the same TCP endpoint or serial device get the same line object. A
 * process-wide map, guarded by one mutex, holds weak references, so a line lives only as long as
 * someone uses it and is made anew on the next request. For serial ports a claim can fix the
 * settings before a line exists, and share_rtu_line then refuses callers whose settings differ
 * from those of the live line or claim.
 */
#include "drivers/modbus/modbus_line.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace orvix {

// This object's value comes first in each pair, so share_rtu_line reports the caller's setting
// against the one in force.
std::string RtuSettings::difference(const RtuSettings& theirs) const {
    std::string text;
    const auto add = [&](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
    if (baudrate != theirs.baudrate) add("baudrate " + std::to_string(baudrate) + " against " + std::to_string(theirs.baudrate));
    if (parity != theirs.parity) add(std::string("parity ") + parity + " against " + theirs.parity);
    if (stop_bits != theirs.stop_bits) add("stop_bits " + std::to_string(stop_bits) + " against " + std::to_string(theirs.stop_bits));
    if (rs485 != theirs.rs485) add(std::string("rs485 ") + (rs485 ? "true" : "false") + " against " + (theirs.rs485 ? "true" : "false"));
    return text;
}

std::chrono::microseconds RtuSettings::frame_gap() const {
    if (baudrate > 19200) return std::chrono::microseconds(1750);
    // Start bit, eight data bits, optional parity and stop bits. With 'N' and one stop bit that is
    // 10 bits, and at 9600 baud the 3645.83 microseconds round up to 3646.
    const int bits = 1 + 8 + (parity == 'N' ? 0 : 1) + stop_bits;
    // 3.5 characters, rounded up to the microsecond.
    const std::int64_t us = (7LL * bits * 1000000 + 2LL * baudrate - 1) / (2LL * baudrate);
    return std::chrono::microseconds(us);
}

namespace {

// Entries stay in the map after their line and claim have expired, so `settings` means something
// only while one of the two can still be locked.
struct Shared {
    std::weak_ptr<ModbusLine> line;
    RtuSettings settings;           // the line's, or the claim's while no line is open
    std::weak_ptr<const void> claim;
};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Shared>& registry() {
    static std::map<std::string, Shared> lines;
    return lines;
}

}  // namespace

std::shared_ptr<ModbusLine> share_tcp_line(const std::string& host, std::int32_t port) {
    const std::string key = "tcp " + host + ":" + std::to_string(port);
    // Held across both the lookup and the creation, so two threads asking at once cannot make two
    // lines for one endpoint.
    std::lock_guard<std::mutex> lock(registry_mutex());
    Shared& shared = registry()[key];
    std::shared_ptr<ModbusLine> line = shared.line.lock();
    if (!line) {
        line = make_tcp_line(host, port);
        shared.line = line;
    }
    return line;
}

namespace {

// The registry's key of the device at `path`; empty (errno set) when there
// is none.
std::string rtu_key(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    // A character device is known by its device number, whichever path leads to it; anything else
    // by its file system and inode.
    return S_ISCHR(status.st_mode) ? "rtu rdev " + std::to_string(status.st_rdev)
                                   : "rtu file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

std::shared_ptr<const void> claim_rtu_port(const std::string& path, const RtuSettings& settings) {
    const std::string key = rtu_key(path);
    if (key.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(registry_mutex());
    Shared& shared = registry()[key];
    // A live claim refuses a second one even when the settings are equal.
    if (shared.line.lock() || shared.claim.lock()) return nullptr;
    auto claim = std::make_shared<const int>(0);
    shared.settings = settings;
    shared.claim = claim;
    return claim;
}

RtuShare share_rtu_line(const std::string& path, const RtuSettings& settings) {
    RtuShare share;
    const std::string key = rtu_key(path);
    if (key.empty()) {
        // rtu_key leaves the errno of its failed stat, so it is read here before another call can
        // change it.
        share.error = std::system_category().message(errno);
        return share;
    }
    std::lock_guard<std::mutex> lock(registry_mutex());
    Shared& shared = registry()[key];
    std::shared_ptr<ModbusLine> line = shared.line.lock();
    // With neither a line nor a claim alive, the stored settings are left over from earlier use
    // and are not compared.
    if (line || shared.claim.lock()) {
        share.disagreement = settings.difference(shared.settings);
        if (!share.disagreement.empty()) return share;
    }
    if (!line) {
        line = make_rtu_line(path, settings);
        shared.line = line;
        shared.settings = settings;
    }
    share.line = std::move(line);
    return share;
}

}  // namespace orvix
