// Modbus RTU: one serial port, frames parted by silence, answers framed by
// their length.
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "drivers/modbus/modbus_line.hpp"
#include "drivers/serial/line_framing.hpp"
#include "drivers/serial/line_speed.hpp"
#include "drivers/serial/serial_port.hpp"
#include "drivers/worker/stop_signal.hpp"

namespace orvix {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_reason(int err) { return std::system_category().message(err); }

bool line_lost(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

class RtuLine final : public ModbusLine {
public:
    RtuLine(const std::string& path, const RtuSettings& settings)
        : ModbusLine(path), settings_(settings), gap_(settings.frame_gap()) {}

    ~RtuLine() override { close(); }

    bool is_open() const override { return port_.fd() >= 0; }

    void close() override {
        if (port_.fd() >= 0) (void)::ioctl(port_.fd(), TIOCNXCL);
        port_.close();
    }

    LineOpen open(std::chrono::milliseconds, const StopSignal&) override {
        close();
        // The port's lock keeps every other program of ours off the line;
        // TIOCEXCL below keeps off the others (all but root).
        if (!port_.open(name())) return {LineOpen::Failure::open, port_.open_failure()};
        if (!port_.save_settings()) return {LineOpen::Failure::open, os_reason(errno)};
        // Another program writing to the line would garble every frame.
        if (::ioctl(port_.fd(), TIOCEXCL) != 0) {
            const int err = errno;
            port_.close();
            return {LineOpen::Failure::open, os_reason(err)};
        }
        const auto speed = line_speed(settings_.baudrate);
        if (!port_.make_raw(speed.value_or(B9600))) {
            return {LineOpen::Failure::settings, "raw mode at " + std::to_string(settings_.baudrate) + " baud: " +
                                                     os_reason(errno)};
        }
        if (const std::string refused = apply_framing(); !refused.empty()) {
            port_.close();
            return {LineOpen::Failure::settings, refused};
        }
        if (settings_.rs485) {
            serial_rs485 rs485{};
            rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
            if (::ioctl(port_.fd(), TIOCSRS485, &rs485) != 0) {
                const int err = errno;
                port_.close();
                return {LineOpen::Failure::rs485, os_reason(err)};
            }
        }
        quiet_until_ = Clock::now() + gap_;
        return {};
    }

    void transact(const ModbusRead& read, std::chrono::milliseconds timeout, const StopSignal& stop,
                  Exchange& out) override {
        out.discarded = 0;
        out.reason.clear();
        if (!wait_for_silence(timeout, stop)) {
            out.status = Exchange::Status::stopped;
            return;
        }
        ::tcflush(port_.fd(), TCIFLUSH);
        std::uint8_t request[8];
        write_rtu_request(read, request);
        const ssize_t sent = ::write(port_.fd(), request, sizeof request);
        if (sent != static_cast<ssize_t>(sizeof request)) {
            const int err = errno;
            if (sent < 0 && line_lost(err)) {
                lose(out, os_reason(err));
            } else {
                out.status = Exchange::Status::bad_frame;
                out.reason = sent < 0 ? "request not sent: " + os_reason(err) : "request cut short";
                rest();
            }
            return;
        }
        const auto sent_at = Clock::now();
        const auto deadline = sent_at + timeout;
        std::uint8_t received[512];
        std::size_t size = 0;
        auto last_byte = sent_at;
        for (;;) {
            const RtuScan scan = scan_rtu_answer({received, size}, read);
            if (scan.state == RtuScan::State::whole) {
                out.round_trip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at);
                const std::size_t data = scan.answer.data.size();
                if (data != 0) std::memcpy(out.bytes.data(), scan.answer.data.data(), data);
                out.answer = scan.answer;
                out.answer.data = {out.bytes.data(), data};
                out.status = scan.answer.kind == ModbusAnswer::Kind::bad ? Exchange::Status::bad_frame
                                                                          : Exchange::Status::answered;
                out.reason = scan.answer.reason;
                quiet_until_ = Clock::now() + gap_;
                return;
            }
            if (size == sizeof received) {
                give_up(out, scan.answer.reason);
                return;
            }
            // A frame of the right length with a failing check is bad unless
            // more follows before the line falls silent.
            const auto until = scan.state == RtuScan::State::suspect ? std::min(deadline, last_byte + gap_) : deadline;
            short revents = 0;
            const auto woken = stop.wait_until(port_.fd(), POLLIN, revents, until);
            if (!woken) {
                const bool late = Clock::now() >= deadline;
                if (size == 0 && late) {
                    out.status = Exchange::Status::timeout;
                    rest();
                    return;
                }
                if (late || scan.state == RtuScan::State::suspect) {
                    give_up(out, scan.answer.reason);
                    return;
                }
                continue;
            }
            if (*woken == StopSignal::Woken::stop) {
                out.status = Exchange::Status::stopped;
                return;
            }
            if ((revents & POLLIN) == 0) {
                lose(out, "hang-up");
                return;
            }
            const ssize_t got = ::read(port_.fd(), received + size, sizeof received - size);
            if (got > 0) {
                size += static_cast<std::size_t>(got);
                last_byte = Clock::now();
            } else if (got == 0) {
                lose(out, "end of file");
                return;
            } else if (errno != EAGAIN && errno != EINTR) {
                if (line_lost(errno)) {
                    lose(out, os_reason(errno));
                } else {
                    give_up(out, "read failed: " + os_reason(errno));
                }
                return;
            }
        }
    }

private:
    // Parity and stop bits on top of SerialPort's raw 8N1, read back: a port
    // may take a setting without a word and not use it. The input's parity
    // check stays as found: a byte the port dropped would leave the answer
    // short and waited for until the timeout, where a wrong byte fails the
    // CRC at once.
    std::string apply_framing() {
        const LineFraming framing{8,
                                  settings_.parity == 'E'   ? Parity::even
                                  : settings_.parity == 'O' ? Parity::odd
                                                            : Parity::none,
                                  settings_.stop_bits};
        const FramingSet set = set_framing(port_.fd(), framing, ParityCheck::as_found);
        if (set.error != 0) return "line settings: " + os_reason(set.error);
        if (!set.kept.empty()) {
            return std::string("parity ") +
                   (settings_.parity == 'E' ? "even" : settings_.parity == 'O' ? "odd" : "none") + " with " +
                   std::to_string(settings_.stop_bits) + " stop bits: the port keeps its own";
        }
        return {};
    }

    // Waits until the line has been silent for a frame gap since the last
    // exchange and since the last byte received, reading and dropping what
    // comes meanwhile: a late answer to a request that timed out (or the rest
    // of a bad one) is still arriving, and a request sent into it would take
    // it for its own answer. A line that never falls silent is given
    // `timeout` and no more. False when the stop ended the wait.
    bool wait_for_silence(std::chrono::milliseconds timeout, const StopSignal& stop) {
        const auto limit = Clock::now() + timeout;
        for (;;) {
            // A gap already past still looks once: bytes waiting are no silence.
            short revents = 0;
            const auto woken = stop.wait_until(port_.fd(), POLLIN, revents, std::min(quiet_until_, limit));
            if (!woken) return true;
            if (*woken == StopSignal::Woken::stop) return false;
            // A hang-up or an error is the request's to find.
            if ((revents & POLLIN) == 0) return true;
            std::uint8_t dropped[256];
            const ssize_t got = ::read(port_.fd(), dropped, sizeof dropped);
            if (got > 0) {
                quiet_until_ = Clock::now() + gap_;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                return true;
            }
            if (Clock::now() >= limit) return true;
        }
    }

    // A bad answer: whatever else is on its way is flushed and the line left
    // silent before the next request.
    void give_up(Exchange& out, std::string reason) {
        out.status = Exchange::Status::bad_frame;
        out.reason = std::move(reason);
        rest();
    }

    void rest() {
        ::tcflush(port_.fd(), TCIFLUSH);
        quiet_until_ = Clock::now() + gap_;
    }

    void lose(Exchange& out, std::string reason) {
        close();
        out.status = Exchange::Status::lost;
        out.reason = std::move(reason);
    }

    RtuSettings settings_;
    std::chrono::microseconds gap_;
    SerialPort port_;
    Clock::time_point quiet_until_{};
};

}  // namespace

std::unique_ptr<ModbusLine> make_rtu_line(const std::string& path, const RtuSettings& settings) {
    return std::make_unique<RtuLine>(path, settings);
}

}  // namespace orvix
