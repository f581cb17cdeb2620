// The quorvane extension module: multi-phase initialisation. Classes register here as they land.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int quorvane_exec(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot quorvane_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quorvane_exec)},
    {0, nullptr},
};

PyModuleDef quorvane_module = {
    PyModuleDef_HEAD_INIT, "quorvane", nullptr, 0, nullptr, quorvane_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvane() {
  return PyModuleDef_Init(&quorvane_module);
}
