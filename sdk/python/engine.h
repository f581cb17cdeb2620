#pragma once
// The Python class `Engine`: the in-process query layer, built from a TOML file and options.
#include "sdk/python/pyref.h"

namespace quorvane::py::Engine {

PyTypeObject* type_object();

}  // namespace quorvane::py::Engine
