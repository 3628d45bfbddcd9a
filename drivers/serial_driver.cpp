#include "drivers/serial_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/descriptor.hpp"
#include "core/json_depth.hpp"
#include "drivers/csv_reading.hpp"
#include "drivers/int32_option.hpp"
#include "drivers/line_speed.hpp"

namespace orvix {

namespace {

nlohmann::json raw_object(std::string_view line) {
    return nlohmann::json{{"raw", std::string(line)}};
}

}  // namespace

SerialDriver::SerialDriver(const DriverConfig& config, SensorBuffer* buffer)
    : Driver(config, buffer),
      port_(config_.options.value("port", std::string())),
      baudrate_(int32_option(config_.options, "baudrate", 115200)),
      parser_(config_.options.value("parser", std::string("json"))),
      csv_fields_(config_.options.value("csv_fields", std::vector<std::string>())),
      reconnect_(config_.options.value("reconnect", false)) {}

SerialDriver::~SerialDriver() {
    // The worker reads the members below; it must be gone before they are.
    stop();
    close_port();
}

bool SerialDriver::open_port(bool report_failure) {
    fd_ = keep_off_stdio(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_ < 0) {
        // The open's own line says why; the loop's line after it stays as
        // it always was.
        if (report_failure) {
            spdlog::error("Failed to open serial port {}: {}", port_, std::system_category().message(errno));
        }
        return false;
    }
    (void)::tcgetattr(fd_, &saved_termios_);

    termios tty{};
    if (::tcgetattr(fd_, &tty) != 0) {
        if (report_failure) spdlog::error("tcgetattr failed for {}", port_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    const std::optional<speed_t> wanted = line_speed(baudrate_);
    // A silent try keeps the warning until the open has succeeded; nothing
    // is logged in between, so the lines come out in the same order.
    const auto warn_speed = [&] { spdlog::warn("Unsupported baud rate {}, using 115200", baudrate_); };
    if (!wanted && report_failure) warn_speed();
    const speed_t speed = wanted.value_or(B115200);
    ::cfsetispeed(&tty, speed);
    ::cfsetospeed(&tty, speed);

    // Raw 8N1, no flow control, no line discipline; every other bit stays as
    // the port had it.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
#ifdef CRTSCTS
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK |
                                          ISTRIP | INLCR | IGNCR | ICRNL);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 1;

    if (::tcsetattr(fd_, TCSANOW, &tty) != 0) {
        if (report_failure) spdlog::error("tcsetattr failed for {}", port_);
        (void)::tcsetattr(fd_, TCSANOW, &saved_termios_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (!wanted && !report_failure) warn_speed();
    spdlog::info("Opened serial port {} @ {} baud", port_, baudrate_);
    return true;
}

SerialDriver::Read SerialDriver::read_lines(LineCutter& lines, char* chunk, std::size_t size,
                                            std::string& lost_reason) {
    short revents = 0;
    if (stop_signal_.wait(fd_, POLLIN, revents) == StopSignal::Woken::stop) return Read::stopped;
    const ssize_t n = ::read(fd_, chunk, size);
    const int err = errno;
    if (n > 0) {
        outage_reported_ = false;  // the line works again
        bytes_read_.fetch_add(static_cast<std::uint64_t>(n));
        // push_reading writes invalid UTF-8 as U+FFFD, so line noise is sent
        // rather than ending the loop.
        lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                   [this](std::string_view line) { push_reading(parse_line(line)); });
        return Read::more;
    }
    const bool nothing_waiting = n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR);
    if (nothing_waiting && !(revents & (POLLHUP | POLLERR | POLLNVAL))) return Read::more;
    if (reconnect_) {
        // What an unplugged adapter or a closed pseudo-terminal master gives;
        // the device node may come back, the descriptor never does. The
        // read's own error says most; a hung-up tty reads as end of file.
        if (n < 0 && (err == EIO || err == ENXIO || err == ENODEV)) {
            lost_reason = std::system_category().message(err);
        } else if ((n == 0 || nothing_waiting) && (revents & POLLHUP)) {
            lost_reason = "hang-up";
        } else if (n == 0) {
            lost_reason = "end of file";
        }
        if (!lost_reason.empty()) return Read::lost;
    }
    // A read error loses the unfinished line; an end of file keeps it.
    if (n < 0 && !nothing_waiting) lines.drop_partial();
    // Said once: the port reports the same at every try for as long as it
    // stays dead, and nothing else would tell that the data has stopped.
    if (!outage_reported_) {
        outage_reported_ = true;
        if (n < 0 && !nothing_waiting && !(revents & POLLHUP)) {
            spdlog::warn("Serial port {} failed: {}", port_, std::system_category().message(err));
        } else if (n == 0 || (revents & POLLHUP)) {
            spdlog::warn("Serial port {} hung up; it is not reopened (set \"reconnect\": true to reopen it "
                         "when it returns)",
                         port_);
        } else {
            spdlog::warn("Serial port {} failed: {}", port_,
                         (revents & POLLNVAL) ? std::system_category().message(EBADF)
                                              : std::string("the line reports an error"));
        }
    }
    // Hung up (end of file, POLLHUP: a pty whose other side is gone reports
    // so at once, forever) or failing (EIO from an unplugged adapter): rest
    // before the next try rather than spin, but not past a stop.
    return stop_signal_.wait_for(kDeadLinePause) ? Read::stopped : Read::more;
}

nlohmann::json SerialDriver::parse_line(std::string_view line) {
    if (parser_ == "csv") return csv_reading(line, csv_fields_);
    if (parser_ != "json") return raw_object(line);
    try {
        if (nesting_depth(line) <= kMaxJsonDepth) return nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond a double (1e999) is as unreadable as any bad
        // syntax; it must not end acquisition.
    }
    parse_errors_.fetch_add(1);
    return raw_object(line);
}

void SerialDriver::close_port() {
    if (fd_ < 0) return;
    (void)::tcsetattr(fd_, TCSANOW, &saved_termios_);
    ::close(fd_);
    fd_ = -1;
}

void SerialDriver::poll_loop() {
    // Allocated once per start, so a steady stream of lines does not allocate
    // for reading; a line still unfinished at stop is dropped with the cutter.
    std::vector<char> chunk(kReadBytes);
    LineCutter lines;
    std::string lost_reason;
    outage_reported_ = false;
    if (!reconnect_) {
        if (!open_port()) {
            spdlog::error("Failed to open serial port {}", port_);
            return;
        }
        while (!stop_requested_.load(std::memory_order_acquire) &&
               read_lines(lines, chunk.data(), chunk.size(), lost_reason) == Read::more) {
        }
        close_port();
        return;
    }

    link_.begin();
    // However the run ends, an exception included, the line is no longer
    // read; the port itself stays open until the destructor after a crash.
    struct Disconnect {
        ReconnectPolicy& link;
        ~Disconnect() { link.end(); }
    } disconnect{link_};
    while (!stop_requested_.load(std::memory_order_acquire)) {
        const bool report = link_.report_failure();
        if (!open_port(report)) {
            // Reported as a failed first open is, once per outage.
            if (report) spdlog::error("Failed to open serial port {}", port_);
            link_.open_failed();
            if (!link_.wait(stop_signal_)) break;
            continue;
        }
        if (const auto away = link_.opened()) {
            spdlog::info("Reopened serial port {} after {:.1f} s", port_, away->count());
        }
        Read read = Read::more;
        while (!stop_requested_.load(std::memory_order_acquire) && read == Read::more) {
            read = read_lines(lines, chunk.data(), chunk.size(), lost_reason);
        }
        if (read != Read::lost) break;
        spdlog::warn("Serial port {} lost: {}", port_, lost_reason);
        lost_reason.clear();
        lines.drop_partial();
        // Writing the saved settings back to a dead descriptor fails
        // harmlessly; the device forgot them anyway.
        close_port();
        link_.lost();
        if (!link_.wait(stop_signal_)) break;
    }
    close_port();
}

nlohmann::json SerialDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bytes_read"] = bytes_read_.load();
    stats["parse_errors"] = parse_errors_.load();
    stats["port"] = port_;
    stats["baudrate"] = baudrate_;
    if (reconnect_) {
        stats["connected"] = link_.connected();
        stats["reconnects"] = link_.reconnects();
    }
    return stats;
}

}  // namespace orvix
