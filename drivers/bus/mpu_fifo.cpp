#include "drivers/bus/mpu_fifo.hpp"

#include <cmath>

namespace orvix::mpu_fifo {

std::size_t capacity(std::string_view sensor_type) { return sensor_type == "mpu9250" ? 512 : 1024; }

std::uint8_t sample_rate_divider(double rate_hz) {
    const double divider = std::round(1000.0 / rate_hz) - 1;
    if (!(divider > 0)) return 0;  // a negative rate, or one above 1 kHz
    if (divider > 255) return 255;
    return static_cast<std::uint8_t>(divider);
}

std::uint8_t low_pass_setting(std::uint8_t divider) {
    // Gyroscope bandwidth of DLPF_CFG 1..6 in Hz (the accelerometer's is
    // within a few Hz of it).
    constexpr double kBandwidth[] = {188, 98, 42, 20, 10, 5};
    const double half_rate = sample_rate_hz(divider) / 2;
    for (std::uint8_t i = 0; i < 6; ++i) {
        if (kBandwidth[i] <= half_rate) return static_cast<std::uint8_t>(i + 1);
    }
    return 6;
}

std::vector<RegisterWrite> set_up_writes(std::string_view sensor_type, std::uint8_t divider) {
    const std::uint8_t filter = low_pass_setting(divider);
    std::vector<RegisterWrite> writes{
        {kPwrMgmt1, 0x01},  // awake (SLEEP clear), clocked by the gyroscope's X axis
        {kConfig, filter},
    };
    if (sensor_type == "mpu9250") writes.push_back({kAccelConfig2, filter});
    writes.insert(writes.end(), {
                                    {kGyroConfig, 0x00},   // +-250 deg/s
                                    {kAccelConfig, 0x00},  // +-2 g
                                    {kSmplrtDiv, divider},
                                    {kFifoEnable, 0x78},  // accelerometer, gyroscope x, y, z
                                });
    const auto reset = reset_writes();
    writes.insert(writes.end(), reset.begin(), reset.end());
    return writes;
}

std::vector<RegisterWrite> reset_writes() { return {{kUserCtrl, 0x00}, {kUserCtrl, 0x04}, {kUserCtrl, 0x40}}; }

}  // namespace orvix::mpu_fifo
