#pragma once
// The one shape of every result class: a record held by value, one getter per property that
// builds new Python values on every read, list properties that make new element objects from
// copies of the stored records. A class is declared by a ResultClass specialisation (its type
// object) and a property table made of `prop<&Record::field>("name")` rows.
#include "sdk/python/class_table.h"
#include "sdk/python/guard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::py {

// Converters of record fields to new Python values.
PyObject* to_py(const std::string& s);
PyObject* to_py(const std::optional<std::string>& s);
PyObject* to_py(std::string_view s);
PyObject* to_py(const std::optional<std::string_view>& s);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(std::int32_t v);
PyObject* to_py(std::uint32_t v);
PyObject* to_py(float v);
PyObject* to_py(double v);
PyObject* to_py(bool v);

// Specialised once per record type that is shown to Python as a class: `static PyTypeObject* type();`.
template <class Record>
struct ResultClass;

template <class T>
concept ResultRecord = requires { ResultClass<T>::type(); };

// A new object of the record's class owning `record`; nullptr with the error set.
template <ResultRecord Record>
PyObject* into_object(Record record) {
  PyTypeObject* type = ResultClass<Record>::type();
  if (type == nullptr) return nullptr;
  return make_object(type, std::move(record));
}

// Values of record fields, beyond the scalars of results.h.
template <ResultRecord Record>
PyObject* to_py(const Record& r) {
  return into_object(Record(r));
}

template <ResultRecord Record>
PyObject* to_py(const std::optional<Record>& r) {
  if (!r) Py_RETURN_NONE;
  return to_py(*r);
}

template <class T>
PyObject* to_py(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A byte-string field (held as std::string) read as `bytes`.
struct AsBytes {
  static PyObject* convert(const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
};
struct AsValue {
  template <class T>
  static PyObject* convert(const T& v) {
    return to_py(v);
  }
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// Getter of one record field: shared borrow, new value, borrow given back.
template <auto Field, class As = AsValue>
PyObject* get_field(PyObject* self, void*) {
  using Record = typename MemberOf<decltype(Field)>::Record;
  if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<Record>(self));
  return As::convert(record_of<Record>(self).*Field);
}

template <auto Field, class As = AsValue>
constexpr PyGetSetDef prop(const char* name) {
  return {name, guarded<&get_field<Field, As>>, nullptr, nullptr, nullptr};
}

inline constexpr PyGetSetDef kEndOfProps{nullptr, nullptr, nullptr, nullptr, nullptr};

// The spec of a result class: no constructor, the shared release function, documentation when
// the class has any.
template <class Record>
ClassSpec result_spec(const char* name, PyGetSetDef* props, const char* doc = nullptr) {
  return ClassSpec{name, doc, sizeof(Object<Record>), &dealloc_object<Record>, props, nullptr, nullptr};
}

}  // namespace quorvane::py
