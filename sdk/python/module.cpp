// The quorvane extension module: multi-phase initialisation whose one execution step adds every
// class, in the order of the table below, as a module attribute and to `__all__`.
#include "sdk/python/class_table.h"
#include "sdk/python/client.h"
#include "sdk/python/client_results.h"
#include "sdk/python/engine.h"
#include "sdk/python/guard.h"
#include "sdk/python/results.h"

namespace quorvane::py {
namespace {

// One row per class: the attribute name and a function that returns its type object, or nullptr
// when the type cannot be built.
struct Registration {
  const char* name;
  PyTypeObject* (*type_object)();
};

// Registration order is the order of `__all__`.
const Registration kClasses[] = {
    {"QuorvaneClient", &QuorvaneClient::type_object},
    {"Engine", &Engine::type_object},
    {"PyQueryResponse", &ResultClass<QueryResponseRecord>::type},
    {"PySearchResult", &ResultClass<SearchResultView>::type},
    {"PyBatchQueryResponse", &ResultClass<sdk::BatchQueryResponse>::type},
    {"PyFederatedQueryResponse", &ResultClass<FederatedQueryRecord>::type},
    {"PyFederatedStats", &ResultClass<sdk::FederatedStats>::type},
    {"PyStatsResponse", &ResultClass<sdk::StatsResponse>::type},
    {"PyCircuitStatusResponse", &ResultClass<sdk::CircuitStatusResponse>::type},
    {"PyQueueStatsResponse", &ResultClass<sdk::QueueStatsResponse>::type},
    {"PyClientInfo", &ResultClass<sdk::ClientInfo>::type},
    {"PyClientsResponse", &ResultClass<sdk::ClientsResponse>::type},
    {"PyUpstreamInfo", &ResultClass<sdk::UpstreamInfo>::type},
    {"PyPoolStatusResponse", &ResultClass<sdk::PoolStatusResponse>::type},
    {"PyReloadResponse", &ResultClass<sdk::ReloadResponse>::type},
    {"PyCacheClearResponse", &ResultClass<sdk::CacheClearResponse>::type},
    {"PyCacheWarmupResponse", &ResultClass<sdk::CacheWarmupResponse>::type},
    {"PyCacheEvictResponse", &ResultClass<sdk::CacheEvictResponse>::type},
    {"PyCacheIntegrityResponse", &ResultClass<sdk::CacheIntegrityResponse>::type},
    {"PyAgentInfo", &ResultClass<sdk::AgentInfo>::type},
    {"PyListAgentsResponse", &ResultClass<sdk::ListAgentsResponse>::type},
    {"PyContextInfo", &ResultClass<sdk::ContextInfo>::type},
    {"PyListContextsResponse", &ResultClass<sdk::ListContextsResponse>::type},
    {"PySwitchContextResponse", &ResultClass<sdk::SwitchContextResponse>::type},
    {"PyCreateContextResponse", &ResultClass<sdk::CreateContextResponse>::type},
    {"PyContextStats", &ResultClass<sdk::ContextStats>::type},
    {"PyDistillEntry", &ResultClass<sdk::DistillEntry>::type},
    {"PySdkConfig", &ResultClass<SdkConfigRecord>::type},
};

int register_classes(PyObject* module) {
  // Rejects a non-module object with a TypeError before `add_class` is called on it.
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'module'", Py_TYPE(module)->tp_name);
    return -1;
  }
  // Stops at the first failure and returns -1, so the import fails. Classes added before that
  // point stay on the partly built module.
  for (const Registration& cls : kClasses) {
    PyTypeObject* type = cls.type_object();
    if (type == nullptr || !add_class(module, cls.name, type)) return -1;
  }
  return 0;
}

// The single exec slot goes through `guarded`, so a C++ exception thrown during registration
// becomes a Python exception and a -1 status. The zero row ends the slot list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded<&register_classes>)},
    {0, nullptr},
};

// Size 0 means no per-module state. The module has no functions of its own, and the classes are
// its only contents.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvane", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvane::py

// The interpreter finds this entry point by the module name "quorvane", and default visibility
// keeps it exported. With multi-phase initialisation it only returns the definition, and the
// interpreter runs the exec slot afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvane() {
  return PyModuleDef_Init(&quorvane::py::module_def);
}
