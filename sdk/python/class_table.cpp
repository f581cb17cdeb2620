#include "sdk/python/class_table.h"

#include <forward_list>
#include <string>
#include <vector>

namespace quorvane::py {

PyTypeObject* create_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
  if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  // tp_name keeps pointing at the type spec's name, so the qualified name must live for the process.
  // Kept in a list that lives as long, never freed: the interpreter may read a type's name until
  // the very end, and a name held only through the type would count as leaked once the
  // interpreter's finalisation frees the type.
  static auto* names = new std::forward_list<std::string>;
  names->push_front(std::string("builtins.") + spec.name);
  PyType_Spec type_spec{names->front().c_str(), static_cast<int>(spec.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) {
    names->pop_front();
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* TypeCell::get() {
  if (type_ == nullptr) type_ = create_type(spec_);
  return type_;
}

bool SharedBorrow::take(std::atomic<std::intptr_t>& counter) {
  std::intptr_t cur = counter.load(std::memory_order_acquire);
  while (true) {
    if (cur == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    if (counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
}

bool ExclusiveBorrow::take(std::atomic<std::intptr_t>& counter) {
  std::intptr_t expected = 0;
  if (counter.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return true;
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return false;
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'list'", Py_TYPE(all.get())->tp_name);
    return false;
  }
  Ref py_name = Ref::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) return false;
  return PyObject_SetAttr(module, py_name.get(), reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace quorvane::py
