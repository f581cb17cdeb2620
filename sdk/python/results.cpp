#include "sdk/python/results.h"

#include "sdk/python/class_table.h"

namespace quorvane::py {

PyObject* to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* to_py(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py(*s);
}
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }

namespace {

// Getter of one record field: shared borrow, new value, borrow given back.
template <class Record, auto Field>
PyObject* field_getter(PyObject* self, void*) {
  if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<Record>(self));
  return to_py(record_of<Record>(self).*Field);
}

PyObject* results_getter(PyObject* self, void*) {
  if (!SharedBorrow::take(borrow_of<QueryResponseRecord>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<QueryResponseRecord>(self));
  return PySearchResult::to_list(record_of<QueryResponseRecord>(self).results);
}

PyGetSetDef search_result_props[] = {
    {"id", &field_getter<SearchResultRecord, &SearchResultRecord::id>, nullptr, nullptr, nullptr},
    {"score", &field_getter<SearchResultRecord, &SearchResultRecord::score>, nullptr, nullptr, nullptr},
    {"content", &field_getter<SearchResultRecord, &SearchResultRecord::content>, nullptr, nullptr, nullptr},
    {"metadata_json", &field_getter<SearchResultRecord, &SearchResultRecord::metadata_json>, nullptr, nullptr,
     nullptr},
    {"upstream_id", &field_getter<SearchResultRecord, &SearchResultRecord::upstream_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef query_response_props[] = {
    {"results", &results_getter, nullptr, nullptr, nullptr},
    {"cache_status", &field_getter<QueryResponseRecord, &QueryResponseRecord::cache_status>, nullptr, nullptr,
     nullptr},
    {"took_ms", &field_getter<QueryResponseRecord, &QueryResponseRecord::took_ms>, nullptr, nullptr, nullptr},
    {"generated_at", &field_getter<QueryResponseRecord, &QueryResponseRecord::generated_at>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec search_result_spec{"PySearchResult",
                                   nullptr,
                                   sizeof(Object<SearchResultRecord>),
                                   &dealloc_object<SearchResultRecord>,
                                   search_result_props,
                                   nullptr,
                                   nullptr};
const ClassSpec query_response_spec{"PyQueryResponse",
                                    nullptr,
                                    sizeof(Object<QueryResponseRecord>),
                                    &dealloc_object<QueryResponseRecord>,
                                    query_response_props,
                                    nullptr,
                                    nullptr};

TypeCell search_result_cell(search_result_spec);
TypeCell query_response_cell(query_response_spec);

}  // namespace

PyTypeObject* PySearchResult::type_object() { return search_result_cell.get(); }
PyTypeObject* PyQueryResponse::type_object() { return query_response_cell.get(); }

PyObject* PySearchResult::into_object(SearchResultRecord record) {
  PyTypeObject* type = type_object();
  if (type == nullptr) return nullptr;
  return make_object(type, std::move(record));
}

PyObject* PySearchResult::to_list(const std::vector<SearchResultRecord>& records) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = into_object(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* PyQueryResponse::into_object(QueryResponseRecord record) {
  PyTypeObject* type = type_object();
  if (type == nullptr) return nullptr;
  return make_object(type, std::move(record));
}

}  // namespace quorvane::py
