#include "sdk/python/results.h"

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

PyObject* to_py(const SharedResults& results) {
  static const std::vector<SearchResultRecord> kNone;
  return to_py(results ? *results : kNone);
}

namespace {

using SR = SearchResultRecord;
using QR = QueryResponseRecord;

PyGetSetDef search_result_props[] = {
    prop<&SR::id>("id"),
    prop<&SR::score>("score"),
    prop<&SR::content>("content"),
    prop<&SR::metadata_json>("metadata_json"),
    prop<&SR::upstream_id>("upstream_id"),
    kEndOfProps,
};

PyGetSetDef query_response_props[] = {
    prop<&QR::results>("results"),
    prop<&QR::cache_status>("cache_status"),
    prop<&QR::took_ms>("took_ms"),
    prop<&QR::generated_at>("generated_at"),
    kEndOfProps,
};

TypeCell search_result_cell(result_spec<SR>("PySearchResult", search_result_props));
TypeCell query_response_cell(result_spec<QR>("PyQueryResponse", query_response_props));

}  // namespace

PyTypeObject* ResultClass<SearchResultRecord>::type() { return search_result_cell.get(); }
PyTypeObject* ResultClass<QueryResponseRecord>::type() { return query_response_cell.get(); }

}  // namespace quorvane::py
