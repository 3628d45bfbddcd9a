#include "drivers/serial/serial_driver.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/json/json_depth.hpp"
#include "drivers/serial/csv_reading.hpp"
#include "drivers/serial/json_line.hpp"
#include "drivers/serial/line_framing.hpp"
#include "drivers/serial/line_speed.hpp"
#include "drivers/worker/int32_option.hpp"

namespace orvix {

namespace {

nlohmann::json raw_object(std::string_view line) {
    return nlohmann::json{{"raw", std::string(line)}};
}

// {"raw": line}, as raw_object(line) dumps.
void write_raw_object(std::string_view line, JsonWriter& out) {
    out.text(R"({"raw":)");
    out.string(line);
    out.character('}');
}

}  // namespace

SerialDriver::SerialDriver(const DriverConfig& config, SensorBuffer* buffer)
    : Driver(config, buffer),
      port_(config_.options.value("port", std::string())),
      baudrate_(int32_option(config_.options, "baudrate", 115200)),
      parser_(config_.options.value("parser", std::string("json"))),
      csv_fields_(config_.options.value("csv_fields", std::vector<std::string>())),
      mode_(parser_ == "json"   ? Parser::json
            : parser_ == "csv"  ? Parser::csv
            : parser_ == "nmea" ? Parser::nmea
                                : Parser::raw),
      csv_(csv_fields_) {
    link_.set_reconnect(config_.options.value("reconnect", false));
    nmea_require_checksum_ = config_.options.value("nmea_require_checksum", true);
    CsvOptions csv_options = read_csv_options(config_.options, csv_options_error_);
    csv_header_ = mode_ == Parser::csv && csv_options.header;
    header_ = CsvHeader(csv_options.delimiter);
    header_key_ = config_.id + '\n' + port_ + '\n' + csv_options.delimiter;
    csv_ = CsvWriter(csv_fields_, std::move(csv_options));
    if (csv_header_) {
        if (std::optional<std::string> known = remembered_csv_header(header_key_)) {
            csv_.use_header(*known);
            header_.recall(std::move(*known));
        }
    }
    read_framing();
}

void SerialDriver::read_framing() {
    const nlohmann::json& options = config_.options;
    if (!options.contains("data_bits") && !options.contains("parity") && !options.contains("stop_bits")) return;
    LineFraming framing;
    framing.data_bits = int32_option(options, "data_bits", framing.data_bits);
    const std::string parity = options.value("parity", std::string("none"));
    framing.stop_bits = int32_option(options, "stop_bits", framing.stop_bits);
    const std::optional<Parity> named = parity_named(parity);
    if (framing.data_bits < 5 || framing.data_bits > 8) {
        framing_error_ = "\"data_bits\" " + std::to_string(framing.data_bits) + " is outside 5-8";
    } else if (!named) {
        framing_error_ = "\"parity\" \"" + parity + "\" is none of none, even, odd, mark, space";
    } else if (framing.stop_bits != 1 && framing.stop_bits != 2) {
        framing_error_ = "\"stop_bits\" " + std::to_string(framing.stop_bits) + " is neither 1 nor 2";
    } else {
        framing.parity = *named;
        if (!framing_flags(framing)) {
            framing_error_ = "\"parity\" \"" + parity + "\" is not available on this system";
        } else {
            framing_ = framing;
        }
    }
}

SerialDriver::~SerialDriver() {
    // The worker reads the members below; it must be gone before they are.
    stop();
}

bool SerialDriver::open_port(bool report_failure) {
    if (!tty_.open(port_)) {
        // Why: the system's reason, or the process holding the port.
        if (report_failure) spdlog::error("Failed to open serial port {}: {}", port_, tty_.open_failure());
        return false;
    }
    if (!tty_.save_settings()) {
        if (report_failure) {
            spdlog::error("tcgetattr failed for {}", port_);
            spdlog::error("Failed to open serial port {}", port_);
        }
        return false;
    }
    const std::optional<speed_t> wanted = line_speed(baudrate_);
    // A silent try keeps the warning until the open has succeeded; nothing
    // is logged in between, so the lines come out in the same order.
    const auto warn_speed = [&] { spdlog::warn("Unsupported baud rate {}, using 115200", baudrate_); };
    if (!wanted && report_failure) warn_speed();
    if (!tty_.make_raw(wanted.value_or(B115200))) {
        if (report_failure) {
            spdlog::error("tcsetattr failed for {}", port_);
            spdlog::error("Failed to open serial port {}", port_);
        }
        return false;
    }
    if (framing_ && !set_framing_on_port(report_failure)) return false;
    if (!wanted && !report_failure) warn_speed();
    if (framing_) {
        spdlog::info("Opened serial port {} @ {} baud, {}", port_, baudrate_, framing_->name());
    } else {
        spdlog::info("Opened serial port {} @ {} baud", port_, baudrate_);
    }
    return true;
}

bool SerialDriver::set_framing_on_port(bool report_failure) {
    const FramingSet set = set_framing(tty_.fd(), *framing_, ParityCheck::set);
    if (set.taken()) return true;
    tty_.close();
    // The port answers the same at every open: it is refused for good. Any
    // other error (an adapter pulled this instant) is a failed open.
    if (set.error == 0 || set.error == EINVAL) {
        spdlog::error("Serial port {} refuses its line settings: {}", port_,
                      framing_->name() + ": " +
                          (!set.kept.empty() ? "the port keeps " + set.kept
                                             : std::system_category().message(set.error)));
        refused_ = true;
        refuse_configuration();
    } else if (report_failure) {
        spdlog::error("Failed to open serial port {}: {}", port_,
                      "line settings: " + std::system_category().message(set.error));
    }
    return false;
}

SerialDriver::Read SerialDriver::read_lines(LineCutter& lines, char* chunk, std::size_t size,
                                            RecordStage& stage, std::string& lost_reason) {
    short revents = 0;
    if (stop_signal_.wait(tty_.fd(), POLLIN, revents) == StopSignal::Woken::stop) return Read::stopped;
    const ssize_t n = ::read(tty_.fd(), chunk, size);
    const int err = errno;
    if (n > 0) {
        outage_reported_ = false;  // the line works again
        hung_up_.store(false, std::memory_order_relaxed);
        bytes_read_.fetch_add(static_cast<std::uint64_t>(n));
        const std::string_view bytes(chunk, static_cast<std::size_t>(n));
        // Invalid UTF-8 is written as U+FFFD, so line noise is sent rather
        // than ending the loop.
        lines.feed(bytes, [&](std::string_view line) {
            if (csv_header_) {
                take_csv_line(stage, line);
            } else {
                stage_line(stage, line, get_timestamp());
            }
        });
        if (!stage.empty()) push_staged(stage);
        return Read::more;
    }
    const bool nothing_waiting = n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR);
    if (nothing_waiting && !(revents & (POLLHUP | POLLERR | POLLNVAL))) return Read::more;
    if (link_.reconnect()) {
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
        if (!link_.reconnect()) hung_up_.store(true, std::memory_order_relaxed);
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

void SerialDriver::stage_line(RecordStage& stage, std::string_view line, double timestamp) {
    stage.add(timestamp, [&](JsonWriter& out) {
        write_line(line, out);
        return true;
    });
    if (stage.full()) push_staged(stage);
}

void SerialDriver::take_csv_line(RecordStage& stage, std::string_view line) {
    header_.take(
        line, get_timestamp(),
        [&](std::string_view reading, double timestamp) {
            if (!header_.known()) {
                header_missing_.fetch_add(1);
                if (!header_warned_) {
                    header_warned_ = true;
                    spdlog::warn("Serial port {}: no header seen yet; fields named {}", port_,
                                 csv_fields_.empty() ? "field_<i>" : "by \"csv_fields\"");
                }
            }
            stage_line(stage, reading, timestamp);
        },
        [&](std::string_view header) {
            csv_.use_header(header);
            remember_csv_header(header_key_, header);
        });
}

SerialDriver::LineFaults SerialDriver::write_payload(std::string_view line, JsonWriter& out) {
    LineFaults faults;
    switch (mode_) {
        case Parser::csv: faults.parse_errors = csv_.write(line, out); return faults;
        case Parser::raw: write_raw_object(line, out); return faults;
        case Parser::nmea: return write_nmea_line(line, out);
        case Parser::json: break;
    }
    if (write_flat_json_object(line, out)) return faults;
    // Any other line is parsed into a JSON value, which the library writes out.
    out.reset();
    bool failed = false;
    dump_reading(parse_json_line(line, failed), json_text_);
    out.text(json_text_);
    faults.parse_errors = failed ? 1 : 0;
    return faults;
}

SerialDriver::LineFaults SerialDriver::write_nmea_line(std::string_view line, JsonWriter& out) {
    LineFaults faults;
    switch (write_nmea_sentence(line, nmea_require_checksum_, out)) {
        case NmeaOutcome::sentence: return faults;
        case NmeaOutcome::checksum_error: faults.checksum_error = true; break;
        case NmeaOutcome::not_a_sentence:
        case NmeaOutcome::unreadable_field: break;
    }
    faults.parse_errors = 1;
    return faults;
}

nlohmann::json SerialDriver::parse_json_line(std::string_view line, bool& failed) {
    try {
        if (nesting_depth(line) <= kMaxJsonDepth) return nlohmann::json::parse(line);
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond a double (1e999) is as unreadable as any bad
        // syntax; it must not end acquisition.
    }
    failed = true;
    return raw_object(line);
}

nlohmann::json SerialDriver::parse_line(const std::string& line) {
    // Room for the whole text at once in all but odd cases (each byte of a
    // line escaped, keys longer than the line), so the payload is written
    // once and its faults counted once; a text that is cut is written again
    // into more room.
    std::string text(8 * line.size() + 1024, '\0');
    for (;;) {
        JsonWriter out(text.data(), text.size());
        const LineFaults faults = write_payload(line, out);
        if (!out.cut()) {
            count(faults);
            return nlohmann::json::parse(text.data(), text.data() + out.size());
        }
        text.assign(4 * text.size(), '\0');
    }
}

bool SerialDriver::read_line(std::string& line) {
    line.clear();
    bool complete = false;
    while (!complete && !stop_requested_.load(std::memory_order_acquire)) {
        if (tty_.fd() < 0) return false;
        short revents = 0;
        if (stop_signal_.wait(tty_.fd(), POLLIN, revents) == StopSignal::Woken::stop) return false;
        // One byte at a time: what follows the line stays in the port for
        // the next call.
        char byte = 0;
        const ssize_t n = ::read(tty_.fd(), &byte, 1);
        const int err = errno;
        if (n == 1) {
            bytes_read_.fetch_add(1);
            line_reader_.feed(std::string_view(&byte, 1), [&](std::string_view whole) {
                line.assign(whole);
                complete = true;
            });
            continue;
        }
        const bool nothing_waiting = n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR);
        if (nothing_waiting && !(revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
        // Hung up, at its end, or failing: as the worker, rest rather than
        // spin; a failed read loses the unfinished line.
        if (n < 0 && !nothing_waiting) line_reader_.drop_partial();
        (void)stop_signal_.wait_for(kDeadLinePause);
        return false;
    }
    return complete;
}

void SerialDriver::close_port() { tty_.close(); }

void SerialDriver::poll_loop() {
    // Allocated once per start, so a steady stream of lines does not allocate
    // for reading; a line still unfinished at stop is dropped with the cutter.
    std::vector<char> chunk(kReadBytes);
    LineCutter lines;
    RecordStage stage = make_stage(kStagedRecords);
    if (mode_ == Parser::csv && !csv_options_error_.empty()) {
        spdlog::error("Invalid csv options for {}: {}", config_.id, csv_options_error_);
        refuse_configuration();
        return;
    }
    if (!framing_error_.empty()) {
        spdlog::error("Invalid options for {}: {}", config_.id, framing_error_);
        refuse_configuration();
        return;
    }
    refused_ = false;
    std::string lost_reason;
    outage_reported_ = false;
    hung_up_.store(false, std::memory_order_relaxed);
    link_.run(port_, stop_signal_, stop_requested_,
              {.open =
                   [this](bool report) {
                       if (!open_port(report)) return false;
                       header_.start_over();
                       header_warned_ = false;
                       return true;
                   },
               .serve = [&]() -> std::optional<std::string> {
                   Read read = Read::more;
                   while (!stop_requested_.load(std::memory_order_acquire) && read == Read::more) {
                       read = read_lines(lines, chunk.data(), chunk.size(), stage, lost_reason);
                   }
                   if (read != Read::lost) return std::nullopt;
                   lines.drop_partial();
                   return std::exchange(lost_reason, std::string());
               },
               .close = [this] { close_port(); },
               .gave_up = [this] { return refused_; }});
}

nlohmann::json SerialDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bytes_read"] = bytes_read_.load();
    stats["parse_errors"] = parse_errors_.load();
    if (mode_ == Parser::nmea) stats["checksum_errors"] = checksum_errors_.load();
    if (csv_header_) stats["header_missing"] = header_missing_.load();
    stats["port"] = port_;
    stats["baudrate"] = baudrate_;
    link_.add_stats(stats);
    if (hung_up_.load(std::memory_order_relaxed)) stats["hung_up"] = true;
    return stats;
}

}  // namespace orvix
