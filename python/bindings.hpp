#pragma once

#include <nanobind/nanobind.h>

namespace orvix::python {

// Each registers one class on the module; the entry point calls them in the
// order the classes appear on the module.
void bind_message(nanobind::module_& m);
void bind_buffer(nanobind::module_& m);
void bind_runtime(nanobind::module_& m);

// The Modbus diagnostic functions (one read, one decoding).
void bind_modbus(nanobind::module_& m);

// The MQTT client (records out, subscriptions in).
void bind_mqtt(nanobind::module_& m);

// The log level and target functions; installs the process's logger and
// applies the environment's settings, so it runs before anything logs.
void bind_logging(nanobind::module_& m);

}  // namespace orvix::python
