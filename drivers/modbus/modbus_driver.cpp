#include "drivers/modbus/modbus_driver.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>

#include <spdlog/spdlog.h>

#include "drivers/serial/line_speed.hpp"
#include "drivers/worker/int32_option.hpp"
#include "drivers/worker/poll_schedule.hpp"

namespace orvix {

ModbusTarget ModbusTarget::read(const nlohmann::json& options) {
    ModbusTarget target;
    const std::string transport = options.value("transport", std::string("tcp"));
    target.host = options.value("host", target.host);
    target.tcp_port = int32_option(options, "tcp_port", target.tcp_port);
    target.port = options.value("port", std::string());
    target.rtu.baudrate = int32_option(options, "baudrate", target.rtu.baudrate);
    const std::string parity = options.value("parity", std::string("none"));
    target.rtu.stop_bits = int32_option(options, "stop_bits", target.rtu.stop_bits);
    target.rtu.rs485 = options.value("rs485", false);
    target.unit = int32_option(options, "unit", target.unit);
    target.timeout_ms = int32_option(options, "timeout_ms", target.timeout_ms);

    if (transport != "tcp" && transport != "rtu") target.transport_error = transport;
    target.tcp = transport != "rtu";
    target.rtu.parity = parity == "even" ? 'E' : parity == "odd" ? 'O' : 'N';
    std::string& error = target.error;
    if (target.tcp && (target.tcp_port < 1 || target.tcp_port > 65535)) {
        error = "\"tcp_port\" " + std::to_string(target.tcp_port) + " is outside 1-65535";
    } else if (!target.tcp && !line_speed(target.rtu.baudrate)) {
        error = "\"baudrate\" " + std::to_string(target.rtu.baudrate) + " is no rate this port can run at";
    } else if (parity != "none" && parity != "even" && parity != "odd") {
        error = "\"parity\" \"" + parity + "\" is none of none, even, odd";
    } else if (target.rtu.stop_bits != 1 && target.rtu.stop_bits != 2) {
        error = "\"stop_bits\" " + std::to_string(target.rtu.stop_bits) + " is neither 1 nor 2";
    } else if (target.tcp && (target.unit < 0 || target.unit > 255)) {
        error = "\"unit\" " + std::to_string(target.unit) + " is outside 0-255 (tcp)";
    } else if (!target.tcp && (target.unit < 1 || target.unit > 247)) {
        error = "\"unit\" " + std::to_string(target.unit) + " is outside 1-247 (rtu)";
    } else if (target.timeout_ms <= 0) {
        error = "\"timeout_ms\" " + std::to_string(target.timeout_ms) + " is not above 0";
    }
    return target;
}

std::string ModbusTarget::connection() const { return tcp ? host + ":" + std::to_string(tcp_port) : port; }

ModbusDriver::ModbusDriver(const DriverConfig& config, SensorBuffer* buffer)
    : Driver(config, buffer),
      target_(ModbusTarget::read(config_.options)),
      poll_interval_us_(int32_option(config_.options, "poll_interval_us", 1000000)),
      merge_gap_(int32_option(config_.options, "merge_gap", 8)),
      registers_(config_.options.value("registers", nlohmann::json::array())) {
    link_.set_reconnect(config_.options.value("reconnect", false));
    options_error_ = target_.error;
    if (options_error_.empty() && merge_gap_ < 0) {
        options_error_ = "\"merge_gap\" " + std::to_string(merge_gap_) + " is below 0";
    }
    if (!target_.tcp && target_.transport_error.empty() && options_error_.empty()) {
        claim_ = claim_rtu_port(target_.port, target_.rtu);
    }
}

ModbusDriver::~ModbusDriver() {
    // The worker reads the members below; it must be gone before they are.
    stop();
}

nlohmann::json ModbusDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["requests"] = requests_.load();
    stats["responses"] = responses_.load();
    stats["timeouts"] = timeouts_.load();
    stats["exceptions"] = exceptions_.load();
    stats["frame_errors"] = frame_errors_.load();
    stats["round_trip_us"] = round_trip_us_.load();
    link_.add_stats(stats);
    return stats;
}

void ModbusDriver::poll_loop() {
    if (!target_.transport_error.empty()) {
        spdlog::error("Invalid transport for {}: {} (tcp or rtu)", config_.id, target_.transport_error);
        refuse_configuration();
        return;
    }
    if (!options_error_.empty()) {
        spdlog::error("Invalid options for {}: {}", config_.id, options_error_);
        refuse_configuration();
        return;
    }
    table_ = parse_registers(registers_);
    if (!table_.error.empty()) {
        spdlog::error("Invalid registers for {}: {}", config_.id, table_.error);
        refuse_configuration();
        return;
    }
    plan_.clear();
    for (PlannedRead& read : plan_reads(table_.entries, merge_gap_)) plan_.push_back({std::move(read), {}});
    by_name_.resize(table_.entries.size());
    std::iota(by_name_.begin(), by_name_.end(), std::size_t{0});
    std::sort(by_name_.begin(), by_name_.end(),
              [&](std::size_t a, std::size_t b) { return table_.entries[a].name < table_.entries[b].name; });
    values_.assign(table_.entries.size(), RegisterValue{});
    failures_ = FailureRun();
    gave_up_ = false;
    lost_reported_ = false;
    link_.run(target_.connection(), stop_signal_, stop_requested_,
              {.open = [this](bool report) { return open_line(report); },
               .serve = [this] { return serve(); },
               .close = [this] { line_.reset(); },
               .gave_up = [this] { return gave_up_; }});
}

bool ModbusDriver::open_line(bool report_failure) {
    if (!line_) {
        if (target_.tcp) {
            line_ = share_tcp_line(target_.host, target_.tcp_port);
        } else {
            RtuShare share = share_rtu_line(target_.port, target_.rtu);
            if (!share.disagreement.empty()) {
                spdlog::error("Modbus sources on {} disagree on line settings: {}", target_.port, share.disagreement);
                gave_up_ = true;
                refuse_configuration();
                return false;
            }
            if (!share.line) {
                if (report_failure) spdlog::error("Failed to open Modbus port {}: {}", target_.port, share.error);
                return false;
            }
            line_ = std::move(share.line);
        }
    }
    // The turn is handed back when this returns, after a failed open has
    // let go of line_: this copy keeps the line (and its queue) alive until then.
    const std::shared_ptr<ModbusLine> line = line_;
    Turn turn(line->turns(), waiter_, stop_signal_);
    if (!turn) return false;
    if (line->is_open()) return true;
    const LineOpen opened = line_->open(std::chrono::milliseconds(target_.timeout_ms), stop_signal_);
    switch (opened.failure) {
        case LineOpen::Failure::none:
            if (target_.tcp) {
                spdlog::info("Connected to Modbus TCP {}", line_->name());
            } else {
                spdlog::info("Opened Modbus port {} @ {} baud", line_->name(), target_.rtu.baudrate);
            }
            return true;
        case LineOpen::Failure::stopped: break;
        case LineOpen::Failure::open:
            if (!report_failure) break;
            if (target_.tcp) {
                spdlog::error("Failed to connect to Modbus TCP {}:{}: {}", target_.host, target_.tcp_port,
                              opened.reason);
            } else {
                spdlog::error("Failed to open Modbus port {}: {}", target_.port, opened.reason);
            }
            break;
        case LineOpen::Failure::settings:
            spdlog::error("Modbus port {} refuses its line settings: {}", target_.port, opened.reason);
            gave_up_ = true;
            refuse_configuration();
            break;
        case LineOpen::Failure::rs485:
            spdlog::error("Failed to set RS-485 mode on {}: {}", target_.port, opened.reason);
            gave_up_ = true;
            refuse_configuration();
            break;
    }
    line_.reset();
    return false;
}

std::optional<std::string> ModbusDriver::serve() {
    auto stage = make_stage(1);
    PollSchedule schedule(poll_interval_us_);
    while (!stop_requested_) {
        std::fill(values_.begin(), values_.end(), RegisterValue{});
        std::optional<std::string> lost;
        bool going = true;
        for (std::size_t i = 0; going && i < plan_.size(); ++i) going = request(i, lost);
        // What was answered goes out whatever became of the requests after it.
        stage.add(get_timestamp(), [&](JsonWriter& out) {
            bool any = false;
            JsonObjectWriter payload(out);
            for (const std::size_t i : by_name_) {
                if (values_[i].kind == RegisterValue::Kind::none) continue;
                any = true;
                payload.key(table_.entries[i].name);
                write_value(values_[i], out);
            }
            payload.end();
            return any;
        });
        if (!stage.empty()) push_staged(stage);
        if (!going) {
            if (!lost) return std::nullopt;
            if (link_.reconnect()) return lost;
            if (!lost_reported_) {
                spdlog::error("Modbus connection {} lost: {}; it is not reopened (set \"reconnect\": true to "
                              "reopen it)",
                              target_.connection(), *lost);
                lost_reported_ = true;
            }
            return std::nullopt;
        }
        if (!schedule.wait_next(stop_signal_)) break;
    }
    return std::nullopt;
}

bool ModbusDriver::request(std::size_t index, std::optional<std::string>& lost) {
    const PlannedRead read = plan_[index].read;
    const ModbusRead wire{static_cast<std::uint8_t>(target_.unit), read.table, read.address, read.count};
    {
        Turn turn(line_->turns(), waiter_, stop_signal_);
        if (!turn) return false;
        if (!line_->is_open()) {
            // Another source sharing the connection found it gone.
            lost = "closed after a failure on a shared connection";
            return false;
        }
        requests_.fetch_add(1);
        line_->transact(wire, std::chrono::milliseconds(target_.timeout_ms), stop_signal_, exchange_);
        frame_errors_.fetch_add(exchange_.discarded);
        if (exchange_.status == Exchange::Status::answered) {
            responses_.fetch_add(1);
            round_trip_us_.store(exchange_.round_trip.count());
            if (exchange_.answer.kind == ModbusAnswer::Kind::data) {
                for (const std::size_t i : read.entries) {
                    values_[i] = entry_value(table_.entries[i], read, exchange_.answer.data);
                }
            }
        }
    }
    switch (exchange_.status) {
        case Exchange::Status::stopped: return false;
        case Exchange::Status::lost:
            lost = exchange_.reason;
            return false;
        case Exchange::Status::answered:
            if (const auto failed = failures_.succeeded()) {
                spdlog::info("Modbus unit {} on {} answers again after {} failed requests", target_.unit,
                             target_.connection(), failed);
            }
            if (exchange_.answer.kind == ModbusAnswer::Kind::data) {
                plan_[index].refusals.succeeded();
                return true;
            }
            exceptions_.fetch_add(1);
            if (exchange_.answer.exception == 2 && read.entries.size() > 1) {
                spdlog::warn("Modbus unit {} on {} refused the merged read of {} {}-{} (illegal data address); its "
                             "registers are read one entry at a time from now on",
                             target_.unit, target_.connection(), table_name(read.table), read.address,
                             read.address + read.count - 1u);
                std::vector<Request> pieces;
                for (PlannedRead& piece : split_read(read, table_.entries)) pieces.push_back({std::move(piece), {}});
                plan_.erase(plan_.begin() + static_cast<std::ptrdiff_t>(index));
                plan_.insert(plan_.begin() + static_cast<std::ptrdiff_t>(index), pieces.begin(), pieces.end());
                // The first piece is read at once, in this poll.
                return request(index, lost);
            }
            if (plan_[index].refusals.failed()) {
                spdlog::warn("Modbus unit {} on {} answered exception {} ({}) to a read of {} {}-{}", target_.unit,
                             target_.connection(), exchange_.answer.exception,
                             exception_name(exchange_.answer.exception), table_name(read.table), read.address,
                             read.address + read.count - 1u);
            }
            return true;
        case Exchange::Status::timeout: timeouts_.fetch_add(1); break;
        case Exchange::Status::bad_frame: frame_errors_.fetch_add(1); break;
    }
    log_failure(exchange_);
    return true;
}

void ModbusDriver::log_failure(const Exchange& exchange) {
    if (!failures_.failed()) return;
    if (exchange.status == Exchange::Status::timeout) {
        spdlog::warn("Modbus unit {} on {} did not answer within {} ms", target_.unit, target_.connection(),
                     target_.timeout_ms);
    } else {
        spdlog::warn("Modbus unit {} on {} sent a bad frame: {}", target_.unit, target_.connection(), exchange.reason);
    }
}

}  // namespace orvix
