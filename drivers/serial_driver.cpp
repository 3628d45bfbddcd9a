#include "drivers/serial_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
      csv_fields_(config_.options.value("csv_fields", std::vector<std::string>())) {}

SerialDriver::~SerialDriver() {
    // The worker reads the members below; it must be gone before they are.
    stop();
    close_port();
}

bool SerialDriver::open_port() {
    fd_ = keep_off_stdio(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_ < 0) {
        spdlog::error("Failed to open serial port {}", port_);
        return false;
    }
    (void)::tcgetattr(fd_, &saved_termios_);

    termios tty{};
    if (::tcgetattr(fd_, &tty) != 0) {
        spdlog::error("tcgetattr failed for {}", port_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    const std::optional<speed_t> wanted = line_speed(baudrate_);
    if (!wanted) spdlog::warn("Unsupported baud rate {}, using 115200", baudrate_);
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
        spdlog::error("tcsetattr failed for {}", port_);
        (void)::tcsetattr(fd_, TCSANOW, &saved_termios_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    spdlog::info("Opened serial port {} @ {} baud", port_, baudrate_);
    return true;
}

bool SerialDriver::read_lines(LineCutter& lines, char* chunk, std::size_t size) {
    short revents = 0;
    if (stop_signal_.wait(fd_, POLLIN, revents) == StopSignal::Woken::stop) return false;
    const ssize_t n = ::read(fd_, chunk, size);
    if (n > 0) {
        bytes_read_.fetch_add(static_cast<std::uint64_t>(n));
        // push_reading writes invalid UTF-8 as U+FFFD, so line noise is sent
        // rather than ending the loop.
        lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                   [this](std::string_view line) { push_reading(parse_line(line)); });
        return true;
    }
    const bool nothing_waiting = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (nothing_waiting && !(revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    // A read error loses the unfinished line; an end of file keeps it.
    if (n < 0 && !nothing_waiting) lines.drop_partial();
    // Hung up (end of file, POLLHUP: a pty whose other side is gone reports
    // so at once, forever) or failing (EIO from an unplugged adapter): rest
    // before the next try rather than spin, but not past a stop.
    return !stop_signal_.wait_for(kDeadLinePause);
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
    if (!open_port()) {
        spdlog::error("Failed to open serial port {}", port_);
        return;
    }
    // Allocated once per start, so a steady stream of lines does not allocate
    // for reading; a line still unfinished at stop is dropped with the cutter.
    std::vector<char> chunk(kReadBytes);
    LineCutter lines;
    while (!stop_requested_.load(std::memory_order_acquire)) {
        if (!read_lines(lines, chunk.data(), chunk.size())) break;
    }
    close_port();
}

nlohmann::json SerialDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bytes_read"] = bytes_read_.load();
    stats["parse_errors"] = parse_errors_.load();
    stats["port"] = port_;
    stats["baudrate"] = baudrate_;
    return stats;
}

}  // namespace orvix
