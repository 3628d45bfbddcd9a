#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "drivers/bus/register_write.hpp"

namespace orvix {

// How the I2C driver sets up and reads the FIFO of an InvenSense MPU-6050 or
// MPU-9250 (register numbers from their register maps; the two agree on
// every register used here). Pure: the driver does the transfers.
//
// Set-up, in order (set_up_writes): wake the chip with the gyroscope's
// clock; the low-pass filter on, so the internal rate is 1 kHz, with the
// widest bandwidth at or below half the sample rate (CONFIG, and on the
// MPU-9250 the accelerometer's own ACCEL_CONFIG2); the ranges the decoding
// assumes (+-250 deg/s, +-2 g); the sample rate divider; accelerometer and
// gyroscope into the FIFO, 12 bytes a sample; then reset_writes().
namespace mpu_fifo {

constexpr std::uint8_t kSmplrtDiv = 0x19;
constexpr std::uint8_t kConfig = 0x1A;
constexpr std::uint8_t kGyroConfig = 0x1B;
constexpr std::uint8_t kAccelConfig = 0x1C;
constexpr std::uint8_t kAccelConfig2 = 0x1D;  // MPU-9250 only
constexpr std::uint8_t kFifoEnable = 0x23;
constexpr std::uint8_t kIntStatus = 0x3A;
constexpr std::uint8_t kUserCtrl = 0x6A;
constexpr std::uint8_t kPwrMgmt1 = 0x6B;
constexpr std::uint8_t kFifoCountH = 0x72;  // then FIFO_COUNT_L: the count, big-endian
constexpr std::uint8_t kFifoRw = 0x74;

constexpr std::uint8_t kFifoOverflow = 0x10;  // INT_STATUS: FIFO_OFLOW_INT
constexpr std::size_t kFrameBytes = 12;       // accelerometer x, y, z, gyroscope x, y, z

// The FIFO's size in bytes: 512 on the MPU-9250, 1024 on the MPU-6050.
std::size_t capacity(std::string_view sensor_type);

// SMPLRT_DIV for a requested rate: round(1000 / rate) - 1, kept within
// 0..255 (a rate of 0 asks for the slowest, 3.90625 Hz).
std::uint8_t sample_rate_divider(double rate_hz);

// The sample rate a divider gives: 1000 / (1 + divider) Hz.
inline double sample_rate_hz(std::uint8_t divider) { return 1000.0 / (1 + divider); }

// DLPF_CFG (1 to 6) for a divider: the widest bandwidth at or below half
// the sample rate, 6 (5 Hz) when none is.
std::uint8_t low_pass_setting(std::uint8_t divider);

// The writes that set the chip up for a sample rate divider.
std::vector<RegisterWrite> set_up_writes(std::string_view sensor_type, std::uint8_t divider);

// Empties the FIFO as the chip requires: FIFO_RESET takes effect only while
// the FIFO is off, so off, reset, on again (USER_CTRL 0x00, 0x04, 0x40).
std::vector<RegisterWrite> reset_writes();

}  // namespace mpu_fifo

}  // namespace orvix
