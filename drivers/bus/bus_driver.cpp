/*
 * Turns a concrete driver's open and poll steps into a paced acquisition loop and keeps the
 * statistics of its polls. ReconnectLoop calls the open step, then the serve lambda, which polls
 * until a stop or a lost bus, and it closes the bus through close_bus(). Errno carries the reason
 * for a failed open from open_device() to os_reason().
 */
#include "drivers/bus/bus_driver.hpp"

#include <fcntl.h>

#include <optional>
#include <string>
#include <system_error>

#include "core/fd/descriptor.hpp"
#include "drivers/worker/int32_option.hpp"
#include "drivers/worker/poll_schedule.hpp"

namespace orvix {

// Only a reference to `kind` is kept, so it must outlive the driver.
BusDriver::BusDriver(const DriverConfig& config, SensorBuffer* buffer, const Kind& kind)
    : Driver(config, buffer),
      bus_(config_.options.value("bus", std::string(kind.default_bus))),
      kind_(kind),
      link_({kind.name, kind.name}) {}

void BusDriver::read_pacing(std::int32_t default_interval_us) {
    poll_interval_us_ = int32_option(config_.options, "poll_interval_us", default_interval_us);
    sensor_type_ = config_.options.value("sensor_type", std::string("generic"));
    link_.set_reconnect(config_.options.value("reconnect", false));
}

nlohmann::json BusDriver::get_stats() const {
    nlohmann::json stats = Driver::get_stats();
    stats["bus"] = bus_;
    stats[kind_.polls_key] = polls_.load();
    stats[kind_.errors_key] = poll_errors_.load();
    link_.add_stats(stats);
    return stats;
}

nlohmann::json BusDriver::parse_sensor_data(const std::uint8_t* data, std::size_t len) const {
    // Room for the widest reading, the generic one ("byte_<i>":255, per
    // byte); were it ever short, the text is written again into more.
    std::string text(32 * len + 256, '\0');
    // Six bytes start with 32 * 6 + 256 = 448 characters. A cut text is never parsed: it is
    // written again from the start into 1792.
    for (;;) {
        JsonWriter out(text.data(), text.size());
        if (!kind_.write(sensor_type_, data, len, out)) return nullptr;
        if (!out.cut()) return nlohmann::json::parse(text.data(), text.data() + out.size());
        text.assign(4 * text.size(), '\0');
    }
}

void BusDriver::poll_bus(const std::function<bool(bool)>& open, const std::function<int()>& poll,
                         std::size_t run_records) {
    // Both must be fresh before the loop runs, since the polls stage through *stage_ without
    // checking that it is there.
    failures_ = FailureRun();
    stage_.emplace(make_stage(run_records));
    link_.run(bus_, stop_signal_, stop_requested_,
              {.open = open,
               .serve = [&]() -> std::optional<std::string> {
                   PollSchedule schedule(poll_interval_us_);
                   while (!stop_requested_) {
                       const int err = poll();
                       // The returned text is the reason for the loss; without "reconnect" a lost
                       // bus is just another failed poll and the loop goes on.
                       if (link_.reconnect() && bus_lost(err)) return std::system_category().message(err);
                       if (!schedule.wait_next(stop_signal_)) break;
                   }
                   return std::nullopt;
               },
               .close = [this] { close_bus(); }});
}

bool BusDriver::open_device() {
    const int fd = keep_off_stdio(::open(bus_.c_str(), O_RDWR | O_CLOEXEC));
    // Saved because reset() may close an earlier descriptor and change errno.
    const int err = errno;
    fd_.reset(fd);
    errno = err;
    return static_cast<bool>(fd_);
}

std::string BusDriver::os_reason() { return std::system_category().message(errno); }

}  // namespace orvix
