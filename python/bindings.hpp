#pragma once

#include <nanobind/nanobind.h>

namespace orvix::python {

// Each registers one class on the module; the entry point calls them in the
// order the classes appear on the module.
void bind_message(nanobind::module_& m);
void bind_buffer(nanobind::module_& m);
void bind_runtime(nanobind::module_& m);

}  // namespace orvix::python
