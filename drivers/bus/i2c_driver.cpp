/*
 * Polls one I2C device, either by a plain register read or by draining a motion sensor's FIFO, and
 * sends the decoded readings to the ring. poll_loop() picks the mode once and gives poll_bus() the
 * same open step for both, which opens the bus and then sets up the chip. Each poll ends in
 * poll_failed(), poll_worked() or poll_succeeded(), and the run of failures these track decides
 * whether the chip must be set up again. That check therefore has to come before the call that
 * ends the run. Errno passes from a failed transfer to the failure helpers, so nothing may disturb
 * it in between.
 */
#include "drivers/bus/i2c_driver.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "drivers/bus/mpu_fifo.hpp"
#include "drivers/decoding/sensor_decoding.hpp"
#include "drivers/worker/int32_option.hpp"

namespace orvix {

namespace {

const BusDriver::Kind kI2C{"I2C bus", "/dev/i2c-1", "reads", "i2c_errors", write_i2c_reading};

bool is_mpu(const std::string& sensor_type) { return sensor_type == "mpu6050" || sensor_type == "mpu9250"; }

}  // namespace

// The casts keep the low bits: a device_address of 0x168 becomes 0x68, and a read_length of -1 the
// largest size_t. read_pacing() has to run before compensate_, fifo_ and fifo_capacity_ are set,
// because they depend on the sensor_type_ it reads.
I2CDriver::I2CDriver(const DriverConfig& config, SensorBuffer* buffer)
    : BusDriver(config, buffer, kI2C),
      device_address_(static_cast<std::uint8_t>(int32_option(config_.options, "device_address", 0x68))),
      register_address_(static_cast<std::uint8_t>(int32_option(config_.options, "register_address", 0))),
      read_length_(static_cast<std::size_t>(int32_option(config_.options, "read_length", 6))) {
    read_pacing(10000);
    InitWrites init = InitWrites::read(config_.options);
    init_writes_ = std::move(init.writes);
    init_writes_error_ = std::move(init.error);
    compensate_ = config_.options.value("compensate", false) && sensor_type_ == "bmp280";
    fifo_ = config_.options.value("fifo", false) && is_mpu(sensor_type_);
    sample_divider_ = mpu_fifo::sample_rate_divider(config_.options.value("sample_rate_hz", 100.0));
    fifo_capacity_ = mpu_fifo::capacity(sensor_type_);
}

I2CDriver::~I2CDriver() { stop(); }

nlohmann::json I2CDriver::get_stats() const {
    nlohmann::json stats = BusDriver::get_stats();
    stats["device_address"] = device_address_;
    if (fifo_) stats["fifo_resets"] = fifo_resets_.load();
    return stats;
}

void I2CDriver::poll_loop() {
    if (!init_writes_error_.empty()) {
        spdlog::error("Invalid init_writes for {}: {}", config_.id, init_writes_error_);
        refuse_configuration();
        return;
    }
    if (fifo_) {
        // Whole frames of a FIFO below its size: every poll reads them in one go.
        // Its frames go to the ring as one run.
        const std::size_t frames = fifo_capacity_ / mpu_fifo::kFrameBytes;
        // A size of 1024 gives 85 frames in 1020 bytes, 512 gives 42 in 504. poll_fifo() refuses a
        // count at or above the size, so what it reads always fits. The lambda below borrows this
        // buffer, which lives until poll_bus() returns.
        std::vector<std::uint8_t> buf(frames * mpu_fifo::kFrameBytes);
        poll_bus([this](bool report_failure) { return open_and_set_up(report_failure); },
                 [&] { return poll_fifo(buf); }, frames);
        return;
    }
    // read_length_ came from a signed 32-bit option: "negative" is the top
    // half of the range, and those values read nothing.
    const bool positive = static_cast<std::int64_t>(read_length_) > 0;
    // A read_length of 10000 is cut to 8192; one of zero or below gives an empty buffer, which
    // poll_once() reports as EINVAL without touching the bus.
    std::vector<std::uint8_t> buf(positive ? std::min(read_length_, kMaxReadBytes) : 0);
    poll_bus([this](bool report_failure) { return open_and_set_up(report_failure); },
             [&] { return poll_once(buf.data(), buf.size()); });
}

// ---- set-up ----

bool I2CDriver::open_and_set_up(bool report_failure) {
    if (!open_bus(report_failure)) return false;
    RegisterWrite failed{};
    if (!set_up_chip(failed)) {
        if (report_failure) log_write_failure(failed, os_reason());
        return false;
    }
    spdlog::info("Opened I2C bus {} (device {:#04x})", bus_, device_address_);
    finish_set_up();
    return true;
}

// Stops at the first write that fails, so later ones never reach a half-configured chip; `failed`
// is left alone on success.
bool I2CDriver::write_all(const std::vector<RegisterWrite>& writes, RegisterWrite& failed) {
    for (const RegisterWrite& w : writes) {
        if (!write_register(w.reg, w.value)) {
            failed = w;
            return false;
        }
    }
    return true;
}

// The init writes go first, so where both touch a register the FIFO's value stands: an init write
// to kGyroConfig, for one, is replaced by 0x00.
bool I2CDriver::set_up_chip(RegisterWrite& failed) {
    if (!write_all(init_writes_, failed)) return false;
    if (fifo_ && !write_all(mpu_fifo::set_up_writes(sensor_type_, sample_divider_), failed)) return false;
    status_stale_ = fifo_;
    return true;
}

void I2CDriver::finish_set_up() {
    overflow_logged_ = false;
    if (fifo_) {
        spdlog::info("I2C FIFO on {} (device {:#04x}) sampling at {:.6g} Hz", bus_, device_address_,
                     mpu_fifo::sample_rate_hz(sample_divider_));
    }
    if (compensate_) read_calibration();
}

void I2CDriver::read_calibration() {
    // Dropped before the read, so that a failure falls back to raw readings instead of using
    // factors from an earlier set-up. Such a failure neither fails the open nor counts as a failed
    // poll.
    calibration_.reset();
    pressure_warned_ = false;
    std::uint8_t bytes[Bmp280Calibration::kBytes];
    if (!read_register(Bmp280Calibration::kFirstRegister, bytes, sizeof bytes)) {
        spdlog::warn("BMP280 calibration read failed on {} (device {:#04x}): {}; readings stay raw", bus_,
                     device_address_, os_reason());
        return;
    }
    calibration_ = Bmp280Calibration::from_bytes(bytes);
}

int I2CDriver::set_up_again() {
    // The failures may have been a chip without power, which answers again
    // in its power-on state: asleep, its FIFO off.
    RegisterWrite failed{};
    // A failed write counts as one more failed poll and keeps the run going, so the next poll that
    // works tries the whole set-up again. poll_worked() waits until the writes are through because
    // it ends that run.
    if (!set_up_chip(failed)) return write_failed(failed);
    poll_worked([this](std::uint64_t n) { log_recovery(n); });
    finish_set_up();
    return 0;
}

// ---- polls ----

int I2CDriver::poll_once(std::uint8_t* buf, std::size_t len) {
    if (len == 0) {
        return poll_failed(EINVAL, [&](const std::string&) {
            spdlog::error("I2C read skipped on {}: read_length {} reads nothing", bus_,
                          static_cast<std::int64_t>(read_length_));
        });
    }
    if (!read_register(register_address_, buf, len)) return read_failed(register_address_);
    // Checked before anything below can end the run. Without set-up options there is nothing to
    // restore, and the reading is sent.
    if (has_set_up() && recovering()) return set_up_again();
    if (!calibration_) return poll_succeeded(buf, len, [this](std::uint64_t n) { log_recovery(n); });
    poll_worked([this](std::uint64_t n) { log_recovery(n); });
    bool pressure_dropped = false;
    stage_reading(get_timestamp(), [&](JsonWriter& out) {
        return write_bmp280_compensated(*calibration_, buf, len, out, &pressure_dropped);
    });
    push_run();
    // The rest of the reading can still be sent without its pressure; the warning comes once per
    // set-up, as read_calibration() clears the flag.
    if (pressure_dropped && !pressure_warned_) {
        pressure_warned_ = true;
        const std::string why = calibration_->dig_P1 == 0
                                    ? std::string("dig_P1 is 0")
                                    : "zero divisor at temperature_raw " + std::to_string(bmp280_raw20(buf, 3));
        spdlog::warn("BMP280 pressure on {} (device {:#04x}) not compensated: {}", bus_, device_address_, why);
    }
    return 0;
}

int I2CDriver::poll_fifo(std::vector<std::uint8_t>& buf) {
    using namespace mpu_fifo;
    std::uint8_t count_bytes[2];
    if (!read_register(kFifoCountH, count_bytes, sizeof count_bytes)) return read_failed(kFifoCountH);
    // The newest frame counted was in the FIFO by now.
    const auto counted_us = static_cast<std::int64_t>(std::llround(get_timestamp() * 1e6));
    if (recovering()) return set_up_again();
    // High byte first: 0x01, 0x30 is 304 bytes, which makes 25 frames (300 bytes) and leaves 4
    // bytes for a later poll.
    const std::size_t count = (std::size_t{count_bytes[0]} << 8) | count_bytes[1];
    if (count >= fifo_capacity_) return fifo_overflowed(count);
    // A remainder below a frame is a sample still being written: it waits.
    const std::size_t frames = count / kFrameBytes;
    // An empty FIFO is a poll that worked. INT_STATUS is not read here, so status_stale_ stays as
    // it is.
    if (frames == 0) {
        poll_worked([this](std::uint64_t n) { log_recovery(n); });
        return 0;
    }
    if (!read_register(kFifoRw, buf.data(), frames * kFrameBytes)) return read_failed(kFifoRw);
    // An overflow while the frames were read shifts them: they are dropped.
    std::uint8_t status = 0;
    // Read after the frames, to catch an overflow during their transfer. If this read fails the
    // frames are lost, and the next count that can be read leads to a new set-up.
    if (!read_register(kIntStatus, &status, 1)) return read_failed(kIntStatus);
    // One successful status read uses up the excuse for an old flag; a failed one has returned
    // above and leaves it in place.
    const bool stale = std::exchange(status_stale_, false);
    if ((status & kFifoOverflow) && !stale) return fifo_overflowed(count);
    poll_worked([this](std::uint64_t n) { log_recovery(n); });
    overflow_logged_ = false;
    // A divider of 9 gives 10000 us per sample, so three frames are stamped 20 ms, 10 ms and 0 ms
    // before the count.
    const std::int64_t period_us = 1000 * (1 + std::int64_t{sample_divider_});
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = buf.data() + i * kFrameBytes;
        const auto newer = static_cast<std::int64_t>(frames - 1 - i);
        stage_reading(static_cast<double>(counted_us - newer * period_us) / 1e6,
                      [&](JsonWriter& out) { return write_mpu(frame, kFrameBytes, out); });
    }
    push_run();
    return 0;
}

// An overflow that is cleared counts as a poll that worked, with its loss shown only in
// fifo_resets_. The warning is not repeated until frames have been read or the chip is set up
// again. If the emptying itself fails, the poll counts as failed and the full set-up follows once
// the chip answers.
int I2CDriver::fifo_overflowed(std::size_t count) {
    // Past its size the FIFO has overwritten its oldest bytes, and its
    // frames no longer start where a read would begin: all of it goes.
    fifo_resets_.fetch_add(1);
    if (!overflow_logged_) {
        overflow_logged_ = true;
        spdlog::warn("I2C FIFO on {} (device {:#04x}) overflowed at {} bytes: emptied, its frames dropped", bus_,
                     device_address_, count);
    }
    RegisterWrite failed{};
    if (!write_all(mpu_fifo::reset_writes(), failed)) return write_failed(failed);
    status_stale_ = true;
    poll_worked([this](std::uint64_t n) { log_recovery(n); });
    return 0;
}

// ---- failures and their lines ----

int I2CDriver::read_failed(std::uint8_t reg) {
    // Reads errno on entry, so call it straight after the failed transfer.
    return poll_failed(errno, [&](const std::string& reason) {
        spdlog::error("I2C read failed on {} (device {:#04x}, register {:#04x}): {}", bus_, device_address_, reg,
                      reason);
    });
}

int I2CDriver::write_failed(const RegisterWrite& failed) {
    return poll_failed(errno, [&](const std::string& reason) { log_write_failure(failed, reason); });
}

// Shared by the open step, where a failed write is not a poll error, and by write_failed(), which
// counts it as one.
void I2CDriver::log_write_failure(const RegisterWrite& failed, const std::string& reason) const {
    spdlog::error("I2C write failed on {} (device {:#04x}, register {:#04x}, value {:#04x}): {}", bus_,
                  device_address_, failed.reg, failed.value, reason);
}

void I2CDriver::log_recovery(std::uint64_t failed) const {
    spdlog::info("I2C reads on {} recovered after {} failed", bus_, failed);
}

}  // namespace orvix
