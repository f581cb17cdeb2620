#include "sdk/python/engine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/body.h"
#include "engine/engine_handle.h"
#include "proxy/server/cache_store.h"
#include "proxy/server/entry_heap.h"
#include "sdk/python/bridge.h"
#include "sdk/python/class_table.h"
#include "sdk/python/engine_args.h"
#include "sdk/python/guard.h"
#include "sdk/python/results.h"

namespace quorvane::py::Engine {
namespace {

using engine::EngineHandle;

// The object's shares of its engine and of the runtime the engine's tasks run on. Wherever a
// Record ends, let_go() releases them in one order, not left to the members' order of
// declaration: the handle first, whose release cancels the engine's token and closes its
// listener while the runtime still runs, then the runtime, which joins its threads.
//
// In a process forked after the record was made (inherited()) both shares are the parent's: the
// engine's token, its event machinery and its listening socket serve the parent still, and the
// runtime's threads, and any lock they held at the fork, exist only there. There the record
// closes nothing and releases nothing; its shares are only set aside. The child's copies of the
// listening socket's descriptors went at the fork itself (ForkClosedFd).
class Record {
 public:
  Record(std::shared_ptr<EngineHandle> h, std::shared_ptr<rt::Runtime> r, long pid_)
      : handle(std::move(h)), runtime(std::move(r)), pid(pid_) {}
  Record(const Record&) = default;
  Record(Record&&) noexcept = default;
  Record& operator=(const Record&) = delete;
  Record& operator=(Record&&) = delete;
  ~Record() { let_go(); }

  bool inherited() const { return forked_since(pid); }
  bool empty() const { return handle == nullptr && runtime == nullptr; }

  // Releases both shares in order, or sets them aside when inherited. Idempotent. Releasing a
  // runtime joins threads: with the interpreter lock held, go through release() instead.
  void let_go() noexcept {
    if (empty()) return;
    if (inherited()) {
      leave_behind(std::move(handle));
      leave_behind(std::move(runtime));
      return;
    }
    handle.reset();
    runtime.reset();
  }

  // Closes the engine: its token and listener. An inherited record has nothing to close.
  void close() const {
    if (!inherited()) handle->close();
  }

  std::shared_ptr<EngineHandle> handle;
  std::shared_ptr<rt::Runtime> runtime;
  long pid = 0;
};

const char* kForked =
    "this Engine was created in another process (before fork); its runtime does not exist here: "
    "create a new Engine in this process";

// Builds the handle from converted arguments; runs with or without the interpreter lock.
Result<std::shared_ptr<EngineHandle>, PendingError> build_engine(EngineArgs args) {
  if (auto bad = finish_engine_options(args)) return err(std::move(*bad));
  auto started = EngineHandle::start(std::move(args.options));
  if (!started) return err(PendingError::runtime(started.error().to_string()));
  return std::move(started).value();
}

// Builds the engine's own runtime and starts the background tasks on it (each at most once per
// engine, so the create road's tasks on the process-wide runtime are not started twice).
Result<Record, PendingError> start_runtime(std::shared_ptr<EngineHandle> handle) {
  // The road needs a blocking thread (deliveries to loops that watch no descriptor, walks, heap
  // passes): an engine that cannot start one refuses to start rather than leave them waiting.
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.min_blocking_threads = 1});
  if (!runtime) return err(PendingError::runtime(engine::EngineError::runtime(runtime.error()).to_string()));
  Record rec{std::move(handle), std::move(runtime).value(), current_pid()};
  // On the create road the dashboard server already runs on the process-wide runtime (current
  // while the engine was built) with the engine's state, whose upstream client binds to this
  // runtime at the first query: this runtime stays until the server is done with that state.
  if (const auto& startup = rec.handle->startup_runtime(); startup && !(*startup == rec.runtime->handle())) {
    rec.handle->keep_while_tasks_run(rec.runtime);
  }
  {
    auto entered = rec.runtime->enter();
    rec.handle->spawn_refresh_worker();
    rec.handle->spawn_memory_loop();
    if (auto started = rec.handle->start_dashboard(); !started) {
      return err(PendingError::runtime(started.error().to_string()));
    }
  }
  return rec;
}

// Drops the record's shares (lock held on entry) outside the interpreter lock, since shutting a
// runtime down joins threads.
void release(Record& rec) {
  if (rec.empty() || rec.inherited()) {
    rec.let_go();  // nothing to wait for: the shares, if any, are only set aside
    return;
  }
  GilReleased unlocked;
  rec.let_go();
}

void dealloc(PyObject* self) {
  release(record_of<Record>(self));
  dealloc_object<Record>(self);
}

PyObject* wrap(PyTypeObject* type, Record rec) {
  PyObject* obj = make_object(type, std::move(rec));
  if (obj == nullptr) release(rec);
  return obj;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto converted = convert_engine_args("__new__", args, kwargs);
  if (!converted) return nullptr;
  auto handle = build_engine(std::move(*converted));
  if (!handle) return handle.error().raise();
  auto rec = start_runtime(std::move(handle).value());
  if (!rec) return rec.error().raise();
  return wrap(type, std::move(rec).value());
}

PyObject* create(PyObject* cls, PyObject* args, PyObject* kwargs) {
  auto converted = convert_engine_args("create", args, kwargs);
  if (!converted) return nullptr;
  Py_INCREF(cls);
  return awaitable_blocking(
      [args = std::move(*converted)]() mutable -> Outcome {
        auto handle = build_engine(std::move(args));
        if (!handle) return Outcome::failure(std::move(handle).error());
        auto rec = start_runtime(std::move(handle).value());
        if (!rec) return Outcome::failure(std::move(rec).error());
        auto shared = std::make_shared<Record>(std::move(rec).value());
        return Outcome::value([shared](PyObject* kept) -> PyObject* {
          return wrap(reinterpret_cast<PyTypeObject*>(kept), std::move(*shared));
        });
      },
      Ref::steal(cls));
}

// Copies the shares a call needs under a read borrow; nullopt with an error set.
std::optional<Record> shares(PyObject* self) {
  if (!SharedBorrow::take(borrow_of<Record>(self))) return std::nullopt;
  SharedBorrow borrow(borrow_of<Record>(self));
  const Record& rec = record_of<Record>(self);
  if (rec.inherited()) {
    PyErr_SetString(PyExc_RuntimeError, kForked);
    return std::nullopt;
  }
  return rec;
}

// Python's cache status codes count from 1.
std::int32_t status_code(proxy::CacheStatus s) { return static_cast<std::int32_t>(s) + 1; }

// The record of a served outcome, showing the answer where the road holds it: a cached entry's
// results through a share of the entry (a hit copies and converts nothing, so what the cache
// keeps is held once however often it is served, and a miss is served from the entry it stored;
// an evicted entry lives on only while a caller keeps an answer that shows it), a joined flight's
// answer through a share of it; either shown only as far as the query's top_k reaches. A served
// outcome holds one of the two: the road gives an answer by value only with a status
// run_query_outcome turns into an error, so std::get below throws (and the query fails) should one
// ever come through. The fields follow engine::response_from_outcome.
QueryResponseRecord to_record(server::QueryOutcome served) {
  QueryResponseRecord out;
  out.took_ms = served.took_ms;
  if (auto* entry = std::get_if<server::CacheStore::EntryPtr>(&served.payload)) {
    const auto* results = &(*entry)->results();
    out.cache_status = status_code(served.cache_status);
    out.generated_at = (*entry)->generated_at().value_or(0);
    out.results = SharedResults(SharedResults::Stored(std::move(*entry), results)).first(served.shown);
    return out;
  }
  auto answer = std::get<server::QueryOutcome::SharedResponse>(std::move(served.payload));
  const auto* results = &answer->results;
  out.cache_status = status_code(answer->cache_status);
  out.generated_at = answer->generated_at.value_or(0);
  out.results = SharedResults(SharedResults::Found(std::move(answer), results)).first(served.shown);
  return out;
}

// The full road of one query, as a task on the engine's runtime; the answer is converted to its
// record there, so the loop only wraps it.
boost::asio::awaitable<Outcome> answer(std::shared_ptr<EngineHandle> handle, engine::QueryArgs qa) {
  auto served = co_await engine::run_query_outcome(handle->view(), std::move(qa));
  if (!served) co_return Outcome::failure(PendingError::runtime(served.error().to_string()));
  auto record = std::make_shared<QueryResponseRecord>(to_record(std::move(served).value()));
  co_return Outcome::value([record](PyObject*) { return PyQueryResponse::into_object(std::move(*record)); });
}

// A fresh hit needs no runtime: it is answered here, under the interpreter lock, by the same
// road steps the full query takes, and comes back as an awaitable already done. Returns nullptr
// without an error when the query must take the full road (which also reports closed engines
// and objects from another process), nullptr with an error when no event loop is running.
PyObject* try_inline_hit(PyObject* self, const engine::HitArgs& qa) {
  if (qa.skip_cache) return nullptr;
  if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<Record>(self));
  const Record& rec = record_of<Record>(self);
  if (rec.inherited() || rec.handle->is_closed()) return nullptr;
  // Checked first so that, as with the full road, nothing runs without a loop to answer on.
  Ref loop = Ref::steal(running_loop());
  if (!loop) return nullptr;
  auto outcome = engine::try_fresh_hit(rec.handle->view(), qa);
  if (!outcome) return nullptr;
  PyObject* answer = PyQueryResponse::into_object(to_record(std::move(*outcome)));
  return ready_awaitable(loop.get(), answer);
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const ParamSpec spec{
      "Engine", "query", {"q", "top_k", "context", "ttl", "semantic", "threshold", "skip_cache"}, 1};
  PyObject* v[7];
  if (!match_args(spec, args, kwargs, v)) return nullptr;
  std::string_view q;  // the str argument's own UTF-8 form; copied only for the full road
  engine::QueryArgs qa;
  std::optional<double> threshold;
  bool skip_cache = false;
  {
    if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
    SharedBorrow borrow(borrow_of<Record>(self));
    if (!param(v[0], "q", to_text_view, q) || !optional_param(v[1], "top_k", to_u64, qa.top_k) ||
        !optional_param(v[2], "context", to_text, qa.context) || !optional_param(v[3], "ttl", to_u64, qa.ttl) ||
        !optional_param(v[4], "semantic", to_flag, qa.semantic) ||
        !optional_param(v[5], "threshold", to_real, threshold) || !param(v[6], "skip_cache", to_flag, skip_cache)) {
      return nullptr;
    }
  }
  // Carried as the 32-bit value the engine options use, though the query does not read it.
  if (threshold) qa.threshold = static_cast<double>(static_cast<float>(*threshold));
  qa.skip_cache = skip_cache;
  const engine::HitArgs hit{q, qa.context ? &*qa.context : nullptr, qa.top_k, skip_cache};
  if (PyObject* answered = try_inline_hit(self, hit)) return answered;
  if (PyErr_Occurred()) return nullptr;
  qa.query = std::string(q);
  auto rec = shares(self);
  if (!rec) return nullptr;
  return awaitable_task(std::move(rec->runtime), [handle = std::move(rec->handle), qa = std::move(qa)]() mutable {
    return answer(handle, std::move(qa));
  });
}

// Clears whose entries were freed with the interpreter lock held (reported by _memory_return).
std::atomic<std::uint64_t> g_clears_freed_holding_lock{0};

PyObject* clear(PyObject* self, PyObject*) {
  auto rec = shares(self);
  if (!rec) return nullptr;
  {
    // The cache's entries are C++ objects only (a Python answer holds a share of an entry, never
    // the other way round), so letting them go touches no Python object and the interpreter runs
    // on meanwhile: other threads are not held up by the freeing of a large cache.
    GilReleased unlocked;
    {
      rec->handle->clear([] {
        if (PyGILState_Check()) g_clears_freed_holding_lock.fetch_add(1, std::memory_order_relaxed);
      });
    }
    rec->let_go();  // the last share of the runtime, should it be, is not released with the lock held
  }
  Py_RETURN_NONE;
}

// The process's memory return as counts, for the memory-return bench and the tests: the cache
// heap's figures, its releases and the threads started to run them (and whether one runs now),
// the C library allocator's trims those releases took, clears that freed their entries with the
// interpreter lock held, queries whose work and answer were let go of with it held once delivered,
// and the bytes of answer bodies' spare pages.
PyObject* memory_return(PyObject*, PyObject*) {
  const server::entry_heap::Releases releases = server::entry_heap::releases();
  const server::entry_heap::Usage heap = server::entry_heap::usage();
  const std::pair<const char*, std::uint64_t> items[] = {
      {"cache_heap_reserved", heap.reserved_bytes},
      {"cache_heap_slabs", heap.slab_bytes},
      {"cache_heap_blocks", heap.block_bytes},
      {"cache_heap_pages", heap.page_bytes},
      {"cache_heap_released", heap.released_bytes},
      {"cache_heap_free_resident", heap.free_resident_bytes},
      {"cache_heap_free_released", heap.free_released_bytes},
      {"cache_heap_entry_slack", server::entry_heap::entry_slack()},
      {"cache_heap_passes", server::CacheStore::pass_totals().passes},
      {"cache_heap_entries_moved", server::CacheStore::pass_totals().moved},
      {"releases", releases.runs},
      {"release_threads_started", releases.threads_started},
      {"release_thread_running", releases.thread_running ? 1u : 0u},
      {"allocator_trims", releases.trims},
      {"clears_freed_holding_gil", g_clears_freed_holding_lock.load(std::memory_order_relaxed)},
      {"queries_released_holding_gil", task_shares_released_holding_lock()},
      {"body_spares", Body::spare_bytes()}};
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* stats(PyObject* self, PyObject*) {
  auto rec = shares(self);
  if (!rec) return nullptr;
  const engine::EngineStats s = rec->handle->stats();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> items[] = {
      {"hits", s.hits}, {"misses", s.misses}, {"size", s.size}, {"evictions", s.evictions}};
  for (const auto& [key, value] : items) {
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* close(PyObject* self, PyObject*) {
  if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<Record>(self));
  record_of<Record>(self).close();
  Py_RETURN_NONE;
}

PyObject* dashboard_addr(PyObject* self, PyObject*) {
  if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
  SharedBorrow borrow(borrow_of<Record>(self));
  auto addr = record_of<Record>(self).handle->dashboard_addr();
  if (!addr) Py_RETURN_NONE;
  return to_py(*addr);
}

PyObject* aenter(PyObject* self, PyObject*) {
  return awaitable_blocking([] { return Outcome::value([](PyObject* kept) { return new_ref(kept); }); },
                            Ref::borrow(self));
}

PyObject* aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const ParamSpec spec{"Engine", "__aexit__", {"_exc_type", "_exc", "_tb"}, 3};
  PyObject* v[3];
  if (!match_args(spec, args, kwargs, v)) return nullptr;
  {
    if (!SharedBorrow::take(borrow_of<Record>(self))) return nullptr;
    SharedBorrow borrow(borrow_of<Record>(self));
    record_of<Record>(self).close();
  }
  return awaitable_blocking([] { return Outcome::value([](PyObject*) { return new_ref(Py_False); }); });
}

PyMethodDef methods[] = {
    {"create", QV_KW(guarded<&create>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "create($cls, config=None, persist_path=None, ttl=None, stale_ttl=None, context=None, semantic=None, "
     "threshold=None, max_entries=None, max_memory=None, memory_fraction=None, dashboard_listen=None)\n--\n\n"},
    {"query", QV_KW(guarded<&query>), METH_VARARGS | METH_KEYWORDS,
     "query($self, q, top_k=None, context=None, ttl=None, semantic=None, threshold=None, skip_cache=False)\n--\n\n"},
    {"clear", guarded<&clear>, METH_NOARGS, "clear($self)\n--\n\n"},
    {"_memory_return", guarded<&memory_return>, METH_NOARGS | METH_STATIC, nullptr},
    {"stats", guarded<&stats>, METH_NOARGS, "stats($self)\n--\n\n"},
    {"close", guarded<&close>, METH_NOARGS, "close($self)\n--\n\n"},
    {"dashboard_addr", guarded<&dashboard_addr>, METH_NOARGS,
     "dashboard_addr($self)\n--\n\nReturns the bound dashboard address as `\"127.0.0.1:PORT\"`, or `None` when no\n"
     "`dashboard_listen` was given."},
    {"__aenter__", guarded<&aenter>, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", QV_KW(guarded<&aexit>), METH_VARARGS | METH_KEYWORDS, "__aexit__($self, _exc_type, _exc, _tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec spec{"Engine",
                     "Engine(config=None, persist_path=None, ttl=None, stale_ttl=None, context=None, semantic=None, "
                     "threshold=None, max_entries=None, max_memory=None, memory_fraction=None, "
                     "dashboard_listen=None)\n--\n\nIn-process query-core cache. Always `await query()`.",
                     sizeof(Object<Record>),
                     &dealloc,
                     nullptr,
                     methods,
                     guarded<&construct>};
TypeCell cell(spec);

}  // namespace

PyTypeObject* type_object() { return cell.get(); }

}  // namespace quorvane::py::Engine
