#include "drivers/serial_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/descriptor.hpp"
#include "core/json_depth.hpp"
#include "drivers/int32_option.hpp"

namespace orvix {

namespace {

// The port is non-blocking; this is how long the reader rests when no byte
// is waiting, and so the most a stop request waits beyond one read().
constexpr auto kIdlePause = std::chrono::microseconds(100);

nlohmann::json raw_object(const std::string& line) {
    return nlohmann::json{{"raw", line}};
}

// A field with a full stop is read as a double, any other as a 32-bit int,
// each from its longest numeric prefix; a field with no number in front (or
// one out of range) is kept as text.
nlohmann::json csv_value(const std::string& field) {
    try {
        if (field.find('.') != std::string::npos) return std::stod(field);
        return std::stoi(field, nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return field;
}

nlohmann::json parse_csv(const std::string& line, const std::vector<std::string>& names) {
    nlohmann::json reading;
    std::size_t begin = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t comma = line.find(',', begin);
        const std::size_t end = comma == std::string::npos ? line.size() : comma;
        const std::string name = i < names.size() ? names[i] : "field_" + std::to_string(i);
        reading[name] = csv_value(line.substr(begin, end - begin));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return reading;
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

    speed_t speed = B115200;
    switch (baudrate_) {
        case 9600: speed = B9600; break;
        case 19200: speed = B19200; break;
        case 38400: speed = B38400; break;
        case 57600: speed = B57600; break;
        case 115200: speed = B115200; break;
        case 230400: speed = B230400; break;
        default:
            spdlog::warn("Unsupported baud rate {}, using 115200", baudrate_);
            break;
    }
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

bool SerialDriver::read_line(std::string& line) {
    line.clear();
    while (!stop_requested_.load(std::memory_order_acquire)) {
        char byte = 0;
        const ssize_t n = ::read(fd_, &byte, 1);
        if (n < 0) {
            const bool failed = errno != EAGAIN && errno != EWOULDBLOCK;
            // A failing line (EIO from a pty master whose other end has
            // gone) fails every read at once, forever; rest as for an empty
            // port so the caller's retry cannot spin.
            std::this_thread::sleep_for(kIdlePause);
            if (failed) return false;
            continue;
        }
        if (n == 0) {
            // A hung-up line reads as end of file at once, forever; rest as
            // for an empty port instead of spinning on it.
            std::this_thread::sleep_for(kIdlePause);
            continue;
        }
        bytes_read_.fetch_add(1);
        if (byte == '\r') continue;
        if (byte == '\n') return !line.empty();
        if (line.size() < kMaxLineBytes) line.push_back(byte);
    }
    return false;
}

nlohmann::json SerialDriver::parse_line(const std::string& line) {
    if (parser_ == "csv") return parse_csv(line, csv_fields_);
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
    std::string line;  // reused so a steady stream of lines does not allocate
    while (!stop_requested_.load(std::memory_order_acquire)) {
        if (!read_line(line)) continue;
        // push_reading writes invalid UTF-8 as U+FFFD, so line noise is sent
        // rather than ending the loop.
        push_reading(parse_line(line));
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
