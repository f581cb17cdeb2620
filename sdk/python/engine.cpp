#include "sdk/python/engine.h"

#include "sdk/python/class_table.h"
#include "sdk/python/engine_args.h"

namespace quorvane::py::Engine {
namespace {

struct Record {
  int placeholder = 0;
};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  auto converted = convert_engine_args("__new__", args, kwargs);
  if (!converted) return nullptr;
  if (auto err = finish_engine_options(*converted)) return err->raise();
  if (!converted->options.config) return PendingError::runtime("config: config_toml is required").raise();
  return PendingError::runtime("engine start-up is not available yet").raise();
}

const ClassSpec spec{"Engine",
                     "Engine(config=None, persist_path=None, ttl=None, stale_ttl=None, context=None, semantic=None, "
                     "threshold=None, max_entries=None, max_memory=None, memory_fraction=None, "
                     "dashboard_listen=None)\n--\n\nIn-process query-core cache. Always `await query()`.",
                     sizeof(Object<Record>),
                     &dealloc_object<Record>,
                     nullptr,
                     nullptr,
                     &construct};
TypeCell cell(spec);

}  // namespace

PyTypeObject* type_object() { return cell.get(); }

}  // namespace quorvane::py::Engine
