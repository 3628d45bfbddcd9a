// Configuration text through a whole runtime: construction, start(), a drain,
// the statistics, stop() and destruction. The sources name devices that do
// not exist here (or whatever path the mutator writes), so drivers start,
// fail to open their device and end; the runtime has to come through it all.
//
// The only exceptions allowed out are the JSON library's documented ones:
//   construction  out_of_range 406 (a number too large for a double),
//                 type_error 302 ("shm_name", or a key of "stream", of the
//                 wrong type) and type_error 306 ("stream" not an object)
//   start()       type_error 302 (a key of the wrong type) and
//                 type_error 306 (an entry, or options, not an object)
// Each runtime creates and removes the shared-memory segment "orvix_shm" (or
// whatever "shm_name" the mutator writes), and with "stream" a stream beside
// it, so this target must not run beside anything else that uses shared
// memory under this user. A stream, where one was made, holds every record
// taken.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "message_checks.hpp"
#include "runtime/orvix_runtime.hpp"

namespace {

using nlohmann::json;
using orvix::fuzz::check_payload;
using orvix::fuzz::fail;
using orvix::fuzz::require;

json check_stats(const orvix::OrvixRuntime& runtime, bool stopped) {
    std::string text;
    try {
        text = runtime.get_stats().dump();
    } catch (const json::exception& e) {
        fail("statistics cannot be written as JSON", e.what());
    }
    const json stats = json::parse(text);
    require(stats.at("drivers").is_array(), "statistics without a driver list", text);
    if (stopped) require(stats["drivers"].empty(), "drivers left after stop()", text);
    for (const json& driver : stats["drivers"]) {
        require(driver.at("source_id").is_string() && driver.at("running").is_boolean(),
                "a driver's statistics lack their base keys", text);
    }
    return stats;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<orvix::OrvixRuntime> runtime;
    try {
        runtime = std::make_unique<orvix::OrvixRuntime>(text);
    } catch (const json::out_of_range& e) {
        require(e.id == 406, "construction threw out_of_range other than 406", e.what());
        return 0;
    } catch (const json::type_error& e) {
        require(e.id == 302 || e.id == 306, "construction threw type_error other than 302 or 306", e.what());
        return 0;
    }
    try {
        runtime->start();
    } catch (const json::type_error& e) {
        require(e.id == 302 || e.id == 306, "start() threw type_error other than 302 or 306",
                e.what());
    }
    // Drivers started before a failing entry stay and run.
    check_stats(*runtime, false);
    const std::vector<orvix::SensorMessage> taken = runtime->get_messages();
    for (const orvix::SensorMessage& msg : taken) check_payload(msg);
    runtime->stop();
    const json stats = check_stats(*runtime, true);
    if (stats.contains("stream_written")) {
        const auto streamed = stats["stream_written"].get<std::uint64_t>();
        require(streamed == taken.size() || streamed == 0, "the stream holds other than every record taken",
                stats.dump());
    }
    runtime.reset();
    return 0;
}
