/*
 * Turns search results into Python objects without copying them. The to_py overloads make new
 * references from scalars and text, decoding text as UTF-8. SharedResults::item builds one
 * PySearchResult per index, holding a share of whatever holds the whole answer, and
 * to_py(SharedResults) collects those into a list. Each PySearchResult property is one getter
 * template given a small reader struct. The getter visits the view's variant, so a single getter
 * serves decoded, found and packed results alike.
 */
#include "sdk/python/results.h"

#include <type_traits>

namespace quorvane::py {

// The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of raising, so a result's
// text always converts.
PyObject* to_py(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* to_py(const std::optional<std::string>& s) {
  // An empty optional gives a new reference to None rather than an empty str.
  if (!s) Py_RETURN_NONE;
  return to_py(*s);
}
PyObject* to_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* to_py(const std::optional<std::string_view>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py(*s);
}
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// A long is at least 32 bits wide, so every int32 fits.
PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }

std::size_t SharedResults::size() const {
  // A null holder counts as no results, so a default-made SharedResults has size 0 and to_py gives
  // it an empty list.
  const std::size_t held = std::visit([](const auto& h) -> std::size_t { return h ? h->size() : 0; }, held_);
  // shown_ caps the count: 10 held and first(3) gives 3; with shown_ left at SIZE_MAX the held
  // count wins.
  return held < shown_ ? held : shown_;
}

// No bound is checked here; the index must be below size(), as to_py keeps it.
PyObject* SharedResults::item(std::size_t i) const {
  // The aliasing share: the result's own address, the ownership of all it belongs to.
  return std::visit(
      [i](const auto& held) {
        using Held = std::remove_cvref_t<decltype(*held)>;
        if constexpr (std::is_same_v<Held, proxy::PackedResults>) {
          // A packed result is not addressable in place, so PackedItem keeps the holder's share
          // and the index and unpacks the result on each dereference.
          return into_object(SearchResultView{PackedItem{held, i}});
        } else {
          using Result = typename Held::value_type;
          return into_object(SearchResultView{std::shared_ptr<const Result>(held, &(*held)[i])});
        }
      },
      held_);
}

PyObject* to_py(const SharedResults& results) {
  const std::size_t n = results.size();
  // Ref owns the new list, so the early return below drops it together with the items already
  // placed.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = results.item(i);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals the item's reference and checks nothing; that is valid only because
    // the list is new and this slot is still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  // The caller receives the list's only reference.
  return list.release();
}

namespace {

using QR = QueryResponseRecord;

// What each PySearchResult property reads of a decoded result and of one of the engine's.
struct Id {
  // A template works here because every result type names this field alike; the to_py overload is
  // picked by the field's type.
  template <class R>
  PyObject* operator()(const R& r) const { return to_py(r.id); }
};
struct Score {
  template <class R>
  PyObject* operator()(const R& r) const { return to_py(r.score); }
};
struct Content {
  template <class R>
  PyObject* operator()(const R& r) const { return to_py(r.content); }
};
struct MetadataJson {
  PyObject* operator()(const SearchResultRecord& r) const { return to_py(r.metadata_json); }
  // An engine result keeps its metadata as a JSON value, so it is written out on each read:
  // compact (indent -1), non-ASCII characters kept as they are, and invalid UTF-8 replaced instead
  // of throwing.
  PyObject* operator()(const proxy::SearchResult& r) const {
    if (!r.has_metadata()) Py_RETURN_NONE;
    return to_py(r.metadata->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  PyObject* operator()(const proxy::PackedResult& r) const { return to_py(r.metadata_json); }
};
struct UpstreamId {
  PyObject* operator()(const SearchResultRecord& r) const { return to_py(r.upstream_id); }
  PyObject* operator()(const proxy::SearchResult& r) const {
    // An absent upstream id reads as an empty str, as with SearchResultRecord, whose upstream_id
    // is a plain string; the static gives the reference a lifetime beyond the call.
    static const std::string kNone;
    return to_py(r.upstream_id ? *r.upstream_id : kNone);
  }
  PyObject* operator()(const proxy::PackedResult& r) const { return to_py(r.upstream_id.value_or(std::string_view())); }
};

template <class Read>
PyObject* get_result(PyObject* self, void*) {
  // Never written once made, so no borrow is needed to read it.
  const auto& view = record_of<SearchResultView>(self);
  return std::visit([](const auto& result) { return Read{}(*result); }, view.result);
}

template <class Read>
constexpr PyGetSetDef result_prop(const char* name) {
  // With no setter the property is read-only, so assigning to it from Python raises
  // AttributeError.
  return {name, guarded<&get_result<Read>>, nullptr, nullptr, nullptr};
}

// CPython walks the table until a null name, which kEndOfProps supplies.
PyGetSetDef search_result_props[] = {
    result_prop<Id>("id"),
    result_prop<Score>("score"),
    result_prop<Content>("content"),
    result_prop<MetadataJson>("metadata_json"),
    result_prop<UpstreamId>("upstream_id"),
    kEndOfProps,
};

PyGetSetDef query_response_props[] = {
    prop<&QR::results>("results"),
    prop<&QR::cache_status>("cache_status"),
    prop<&QR::took_ms>("took_ms"),
    prop<&QR::generated_at>("generated_at"),
    kEndOfProps,
};

const char* const kSearchResultDoc =
    "One result of an answer: id, score, content, metadata_json (JSON text or None), upstream_id.\n\n"
    "It reads its values where the answer holds them, without a copy: keeping this one result keeps "
    "its whole answer (every result in it) in memory, even after the cache has let the answer go. "
    "Copy out the values you need (r.id, r.content) and drop the result to let the rest go.";
const char* const kQueryResponseDoc =
    "An answer: results (a list of PySearchResult), cache_status, took_ms, generated_at.\n\n"
    "Its results read the answer where it is held, without a copy: keeping this object, or any one "
    "of its results, keeps the whole answer in memory, even after the cache has let it go. Copy out "
    "the values you need (r.id, r.content) and drop the objects to let the rest go.";

TypeCell search_result_cell(result_spec<SearchResultView>("PySearchResult", search_result_props, kSearchResultDoc));
TypeCell query_response_cell(result_spec<QR>("PyQueryResponse", query_response_props, kQueryResponseDoc));

}  // namespace

PyTypeObject* ResultClass<SearchResultView>::type() { return search_result_cell.get(); }
PyTypeObject* ResultClass<QueryResponseRecord>::type() { return query_response_cell.get(); }

}  // namespace quorvane::py
