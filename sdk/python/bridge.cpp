#include "sdk/python/bridge.h"

#include <unistd.h>

#include <exception>

namespace quorvane::py {
namespace {

// Flipped by an atexit hook: after it, runtime threads leave Python objects alone (and leak
// them) instead of taking a lock that finalisation may never hand out again.
std::atomic<bool> g_exiting{false};

// Both guarded by the interpreter lock, which (unlike our own mutexes) is reset in a forked child.
std::shared_ptr<rt::Runtime>* g_runtime = nullptr;
long g_runtime_pid = 0;

PyObject* on_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}
PyMethodDef on_exit_def = {"_quorvane_on_exit", &on_exit, METH_NOARGS, nullptr};

bool register_exit_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref fn = Ref::steal(PyCFunction_New(&on_exit_def, nullptr));
  if (!fn) return false;
  Ref res = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(res);
}

// Runs on the loop's thread: completes the future unless it was cancelled meanwhile.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) Py_RETURN_NONE;
  PyObject* fut = args[0];
  Ref cancelled = Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) == 1 ? "set_result" : "set_exception";
  Ref res = Ref::steal(PyObject_CallMethod(fut, method, "O", args[2]));
  if (!res) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef complete_def = {"_quorvane_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                            METH_FASTCALL, nullptr};

// The future's done callback: raises the cancel signal held in its capsule.
PyObject* on_done(PyObject* capsule, PyObject* fut) {
  auto* signal = static_cast<CancelSignal*>(PyCapsule_GetPointer(capsule, "quorvane.cancel"));
  if (signal == nullptr) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) (*signal)->store(true, std::memory_order_release);
  Py_RETURN_NONE;
}
PyMethodDef on_done_def = {"_quorvane_on_done", &on_done, METH_O, nullptr};

void free_signal(PyObject* capsule) {
  delete static_cast<CancelSignal*>(PyCapsule_GetPointer(capsule, "quorvane.cancel"));
}

// The Python side of one awaitable in flight; created, used and released under the lock.
struct Pending {
  Ref loop;
  Ref context;
  Ref future;
  Ref kept;
};

void deliver(std::unique_ptr<Pending> pending, Outcome outcome) {
  if (interpreter_gone()) {
    // Releasing these would need the lock; the process is ending, so they are left behind.
    (void)pending.release();
    return;
  }
  {
    GilHeld gil;
    if (interpreter_gone()) {
      (void)pending.release();
      return;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(pending->future.get(), "cancelled", nullptr));
    if (!cancelled) {
      PyErr_Print();
    } else if (PyObject_IsTrue(cancelled.get()) != 1) {
      bool ok = false;
      Ref value;
      if (outcome.error) {
        value = Ref::steal(outcome.error->make());
      } else {
        value = Ref::steal(outcome.build(pending->kept.get()));
        ok = static_cast<bool>(value);
      }
      if (!value) {
        // The exception raised while building the value goes to the future instead.
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        value = Ref::steal(exc);
      }
      Ref cb = Ref::steal(PyCFunction_New(&complete_def, nullptr));
      Ref call_soon = Ref::steal(PyObject_GetAttrString(pending->loop.get(), "call_soon_threadsafe"));
      Ref args = Ref::steal(Py_BuildValue("(OOOO)", cb.get(), pending->future.get(), ok ? Py_True : Py_False,
                                          value ? value.get() : Py_None));
      Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", pending->context.get()));
      Ref res = (cb && call_soon && args && kwargs) ? Ref::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()))
                                                    : Ref();
      if (!res) PyErr_Print();  // a closed loop: the outcome is lost
    }
    pending.reset();
  }
  // `outcome` goes after the lock is given back: an unused engine (a cancelled Engine.create)
  // shuts its runtime down here, which joins threads.
}

std::unique_ptr<Pending> prepare(Ref kept, CancelSignal* signal_out) {
  auto pending = std::make_unique<Pending>();
  pending->kept = std::move(kept);
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  pending->loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!pending->loop) return nullptr;
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  pending->context = Ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!pending->context) return nullptr;
  pending->future = Ref::steal(PyObject_CallMethod(pending->loop.get(), "create_future", nullptr));
  if (!pending->future) return nullptr;
  if (signal_out != nullptr) {
    auto* signal = new CancelSignal(std::make_shared<std::atomic<bool>>(false));
    *signal_out = *signal;
    Ref capsule = Ref::steal(PyCapsule_New(signal, "quorvane.cancel", &free_signal));
    if (!capsule) {
      delete signal;
      return nullptr;
    }
    Ref cb = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!cb) return nullptr;
    Ref res = Ref::steal(PyObject_CallMethod(pending->future.get(), "add_done_callback", "O", cb.get()));
    if (!res) return nullptr;
  }
  return pending;
}

}  // namespace

bool interpreter_gone() {
  if (g_exiting.load(std::memory_order_acquire) || !Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

long current_pid() { return static_cast<long>(::getpid()); }
bool forked_since(long pid) { return pid != current_pid(); }

Result<std::shared_ptr<rt::Runtime>, std::string> process_runtime() {
  if (g_runtime != nullptr && g_runtime_pid == current_pid()) return *g_runtime;
  if (g_runtime == nullptr && !register_exit_hook()) {
    PyErr_Clear();
    return err(std::string("cannot register the interpreter exit hook"));
  }
  // In a forked child the parent's runtime has no threads; it is abandoned, never destroyed.
  auto created = rt::Runtime::create();
  if (!created) return err(std::move(created).error());
  g_runtime = new std::shared_ptr<rt::Runtime>(std::move(created).value());
  g_runtime_pid = current_pid();
  return *g_runtime;
}

PyObject* awaitable_blocking(std::function<Outcome()> job, Ref kept) {
  std::unique_ptr<Pending> pending = prepare(std::move(kept), nullptr);
  if (!pending) return nullptr;
  auto runtime = process_runtime();
  if (!runtime) {
    PyErr_SetString(PyExc_SystemError, runtime.error().c_str());
    return nullptr;
  }
  PyObject* future = new_ref(pending->future.get());
  auto* raw = pending.release();
  bool queued = (*runtime)->submit_blocking([raw, job = std::move(job)]() mutable {
    std::unique_ptr<Pending> p(raw);
    Outcome outcome;
    try {
      outcome = job();
    } catch (const std::exception& e) {
      outcome = Outcome::failure(PendingError::runtime(e.what()));
    } catch (...) {
      outcome = Outcome::failure(PendingError::runtime("unknown error"));
    }
    job = nullptr;  // the job's own shares (engine handle, runtimes) go before delivery
    deliver(std::move(p), std::move(outcome));
  });
  if (!queued) {
    std::unique_ptr<Pending> p(raw);
    Py_DECREF(future);
    PyErr_SetString(PyExc_RuntimeError, "the asynchronous runtime is shut down");
    return nullptr;
  }
  return future;
}

PyObject* awaitable_async(std::function<boost::asio::awaitable<Outcome>(CancelSignal)> work, Ref kept) {
  CancelSignal signal;
  std::unique_ptr<Pending> pending = prepare(std::move(kept), &signal);
  if (!pending) return nullptr;
  auto runtime = process_runtime();
  if (!runtime) {
    PyErr_SetString(PyExc_SystemError, runtime.error().c_str());
    return nullptr;
  }
  PyObject* future = new_ref(pending->future.get());
  auto* raw = pending.release();
  rt::RuntimeHandle handle = (*runtime)->handle();
  auto body = [](rt::RuntimeHandle handle, Pending* raw, std::function<boost::asio::awaitable<Outcome>(CancelSignal)> work,
                 CancelSignal signal) -> boost::asio::awaitable<void> {
    Outcome outcome;
    try {
      outcome = co_await work(signal);
    } catch (const std::exception& e) {
      outcome = Outcome::failure(PendingError::runtime(e.what()));
    } catch (...) {
      outcome = Outcome::failure(PendingError::runtime("unknown error"));
    }
    auto shared = std::make_shared<Outcome>(std::move(outcome));
    if (!handle.submit_blocking([raw, shared] { deliver(std::unique_ptr<Pending>(raw), std::move(*shared)); })) {
      (void)raw;  // runtime gone: the process is ending
    }
  };
  handle.spawn(body(handle, raw, std::move(work), std::move(signal)));
  return future;
}

}  // namespace quorvane::py
