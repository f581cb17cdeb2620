#include "sdk/python/bridge.h"

#include "sdk/python/guard.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::py {
namespace {

// Flipped by an atexit hook: after it, runtime threads leave Python objects alone (kept through
// leave_behind) instead of taking a lock that finalisation may never hand out again.
std::atomic<bool> g_exiting{false};

// Both guarded by the interpreter lock, which (unlike our own mutexes) is reset in a forked child.
std::shared_ptr<rt::Runtime>* g_runtime = nullptr;
long g_runtime_pid = 0;

// Runtime threads between "is the interpreter still there?" and giving the lock back.
std::atomic<int> g_delivering{0};

// Queries' shares (their work, their runtime) let go of with the interpreter lock held.
std::atomic<std::uint64_t> g_shares_released_holding_lock{0};

PyObject* on_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_seq_cst);
  // A thread that saw the flag unset may be waiting for the lock: let it finish before
  // finalisation starts, since a thread that asks for the lock after that never returns.
  Py_BEGIN_ALLOW_THREADS
  for (int i = 0; i < 2000 && g_delivering.load(std::memory_order_seq_cst) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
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

// Registers the exit hook once (lock held): every road that may take the lock from a runtime
// thread needs it before its first work starts.
bool exit_hook_registered() {
  static bool registered = false;
  if (!registered) {
    registered = register_exit_hook();
    if (!registered) PyErr_Clear();
  }
  return registered;
}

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

struct DeliveryQueue;

// The Python side of one awaitable in flight; created, used and released under the lock.
struct Pending {
  Ref loop;
  Ref context;
  Ref future;
  Ref kept;
  std::shared_ptr<DeliveryQueue> queue;
  // Set as it joins its loop's queue, which links it through `next`: handing an outcome to its
  // loop allocates nothing, so no outcome is lost to memory running out on its way there.
  Outcome outcome;
  Pending* next = nullptr;
};

// Finished work waiting for its event loop. Runtime threads append; the first append into an
// empty queue wakes the loop, which drains the whole queue in one callback. The wake-up is a write
// to the queue's eventfd where the loop watches it (no interpreter lock, no thread hop), else a
// blocking job that takes the lock and calls call_soon_threadsafe (loops that watch no
// descriptors, loops met in a forked child). A queue whose loop has closed is closed: it refuses
// outcomes.
//
// A queue a forked child inherited (one its parent made) is the parent's: its lock may have been
// held by a parent's thread at the fork, which never gives it back here, its items hold shares of
// those threads, and its eventfd, shared with the parent's loop, may have a number the child has
// since reused for a file of its own. The child never takes that lock, reads or closes that
// descriptor, or releases the queue: a share of it that goes in the child is set aside.
struct Batch {
  Pending* head = nullptr;
  Pending* tail = nullptr;

  Batch() = default;
  Batch(Batch&& o) noexcept : head(std::exchange(o.head, nullptr)), tail(std::exchange(o.tail, nullptr)) {}
  Batch& operator=(Batch&& o) noexcept {
    std::swap(head, o.head);
    std::swap(tail, o.tail);
    return *this;
  }
  bool empty() const { return head == nullptr; }
  void push(Pending* p) noexcept {
    p->next = nullptr;
    (tail != nullptr ? tail->next : head) = p;
    tail = p;
  }
  // Lets go of every item, lock held: the work's shares (an engine nobody took, a runtime's last
  // share, whose shutdown joins threads) with the lock given back, then the Python side.
  void release_locked();
};

struct DeliveryQueue {
  std::mutex m;
  Batch items;
  bool scheduled = false;
  std::atomic<bool> closed{false};  // set under `m`; read without it by is_closed
  int wake_fd = -1;  // the eventfd the loop reads, when it does
  long pid = 0;      // the process that made it

  bool inherited() const { return forked_since(pid); }

  ~DeliveryQueue() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  enum class Appended { Queued, Wake, Refused };

  // Appends (taking the outcome) unless the queue is closed; Wake when the loop must be woken
  // for it.
  Appended append(Pending* pending, Outcome& outcome) {
    std::lock_guard lock(m);
    if (closed.load(std::memory_order_relaxed)) return Appended::Refused;
    pending->outcome = std::move(outcome);
    items.push(pending);
    return std::exchange(scheduled, true) ? Appended::Queued : Appended::Wake;
  }

  bool is_closed() const { return closed.load(std::memory_order_acquire); }

  // Closes the queue and hands back what waits in it.
  Batch close() {
    std::lock_guard lock(m);
    closed.store(true, std::memory_order_release);
    return std::exchange(items, {});
  }
};

// Drops outcomes that no loop will deliver (lock held): the Python side under the lock, the
// work's shares outside it, as the loop itself would. Any while the interpreter exits are left
// be: their release would wait for a lock that is never handed out again.
void discard(Batch batch) {
  if (batch.empty()) return;
  if (interpreter_gone()) {
    leave_behind(std::make_unique<Batch>(std::move(batch)));
    return;
  }
  batch.release_locked();
}

void Batch::release_locked() {
  if (head == nullptr) return;
  {
    GilReleased unlocked;
    for (Pending* p = head; p != nullptr; p = p->next) p->outcome = Outcome{};
  }
  for (Pending* p = std::exchange(head, nullptr); p != nullptr;) delete std::exchange(p, p->next);
  tail = nullptr;
}

// Lets go of one share of `queue`: set aside when the queue is inherited.
void let_go(std::shared_ptr<DeliveryQueue> queue) {
  if (queue && queue->inherited()) leave_behind(std::move(queue));
}

void free_queue(PyObject* capsule) {
  std::unique_ptr<std::shared_ptr<DeliveryQueue>> holder(
      static_cast<std::shared_ptr<DeliveryQueue>*>(PyCapsule_GetPointer(capsule, "quorvane.delivery")));
  if (holder) let_go(std::move(*holder));
}

// What a loop's drain callback holds: the loop's reader of the queue's eventfd, or one callback
// asked for with call_soon_threadsafe.
struct Drainer {
  std::shared_ptr<DeliveryQueue> queue;
  bool reader = false;
  // Whether the callback's release closes the queue and drops what waits in it (an engine nobody
  // took, say, with its threads): set while the loop may let go of the callback unrun, which it
  // does as it closes. Nothing else would free those items: each holds its future, which holds
  // the loop, which holds the queue.
  bool armed = false;
};
constexpr const char* kDrainer = "quorvane.drainer";

void free_drainer(PyObject* capsule) {
  auto* drainer = static_cast<Drainer*>(PyCapsule_GetPointer(capsule, kDrainer));
  if (drainer == nullptr) return;
  std::shared_ptr<DeliveryQueue> queue = std::move(drainer->queue);
  const bool armed = drainer->armed;
  delete drainer;
  if (queue->inherited()) {
    let_go(std::move(queue));
  } else if (armed) {
    discard(queue->close());
  }
}

// The exception set now, taken out of the error indicator with its traceback (empty when none).
Ref take_exception() {
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(exc);
}

// Hands the exception set now to the loop's exception handler, as asyncio does for an exception
// raised in a callback, so the application (or its test) sees it; runs on the loop's thread.
// Should the handler itself fail, the exception goes to sys.unraisablehook.
void report_to_loop(PyObject* loop, PyObject* future, const char* message) {
  Ref error = take_exception();
  Ref context = Ref::steal(Py_BuildValue("{s:s,s:O,s:O}", "message", message, "exception",
                                         error ? error.get() : Py_None, "future", future));
  Ref res = context ? Ref::steal(PyObject_CallMethod(loop, "call_exception_handler", "O", context.get())) : Ref();
  if (!res) PyErr_WriteUnraisable(future);
}

// Completes one future on its loop's thread (lock held) unless it was cancelled meanwhile. A done
// future is left alone as well: its result or exception is already the one its awaiter sees.
void complete_one(Pending& pending, Outcome& outcome) {
  Ref done = Ref::steal(PyObject_CallMethod(pending.future.get(), "done", nullptr));
  if (!done) {
    report_to_loop(pending.loop.get(), pending.future.get(), "quorvane: cannot ask whether a future is done");
    return;
  }
  if (PyObject_IsTrue(done.get()) == 1) return;
  const char* method = "set_result";
  Ref value;
  if (outcome.error) {
    value = Ref::steal(outcome.error->make());
    method = "set_exception";
  } else {
    value = Ref::steal(call_guarded([&] { return outcome.build(pending.kept.get()); }));
  }
  if (!value) {
    // The exception raised while building the value goes to the future instead.
    value = take_exception();
    method = "set_exception";
  }
  Ref fn = Ref::steal(PyObject_GetAttrString(pending.future.get(), method));
  // Completed inside the caller's copied context, as call_soon_threadsafe(..., context=) would.
  Ref res = fn ? Ref::steal(PyObject_CallMethod(pending.context.get(), "run", "OO", fn.get(),
                                                value ? value.get() : Py_None))
               : Ref();
  if (!res) report_to_loop(pending.loop.get(), pending.future.get(), "quorvane: cannot complete a future");
}

PyObject* drain(PyObject* capsule, PyObject*) {
  auto* drainer = static_cast<Drainer*>(PyCapsule_GetPointer(capsule, kDrainer));
  if (drainer == nullptr) return nullptr;
  if (!drainer->reader) drainer->armed = false;  // a callback asked for runs once: this is the time
  std::shared_ptr<DeliveryQueue>* queue = &drainer->queue;
  // The parent's loop, run on in a child: what it would deliver is the parent's.
  if ((*queue)->inherited()) Py_RETURN_NONE;
  Batch batch;
  if (const int fd = (*queue)->wake_fd; fd >= 0) {
    // Read before the swap: a wake-up written after it stays for the next callback.
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
  }
  {
    std::lock_guard lock((*queue)->m);
    batch = std::move((*queue)->items);
    (*queue)->scheduled = false;
  }
  for (Pending* p = batch.head; p != nullptr; p = p->next) complete_one(*p, p->outcome);
  // Outcomes may own an engine nobody took (a cancelled Engine.create) or the last share of a
  // runtime: shutting it down joins threads, so the lock is given back meanwhile.
  batch.release_locked();
  Py_RETURN_NONE;
}
PyMethodDef drain_def = {"_quorvane_drain", guarded<&drain>, METH_NOARGS, nullptr};

// A new reference to a drain callback for `queue` (its drainer in `out`), or nullptr with an error.
PyObject* drain_callback(const std::shared_ptr<DeliveryQueue>& queue, bool reader, Drainer** out = nullptr) {
  auto* drainer = new Drainer{queue, reader, !reader};
  Ref capsule = Ref::steal(PyCapsule_New(drainer, kDrainer, &free_drainer));
  if (!capsule) {
    delete drainer;
    return nullptr;
  }
  if (out != nullptr) *out = drainer;
  return PyCFunction_New(&drain_def, capsule.get());
}

// Has the loop watch the queue's eventfd; without it the queue keeps to call_soon_threadsafe.
void watch(PyObject* loop, DeliveryQueue& queue, const std::shared_ptr<DeliveryQueue>& shared) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;
  Drainer* drainer = nullptr;
  Ref cb = Ref::steal(drain_callback(shared, true, &drainer));
  Ref res = cb ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, cb.get())) : Ref();
  if (!res) {
    PyErr_Clear();  // a loop that watches no descriptors
    ::close(fd);
    return;
  }
  queue.wake_fd = fd;
  drainer->armed = true;  // only a reader the loop holds closes the queue when it goes
}

// The loop's delivery queue, kept on the loop object; a loop that takes no attributes gets a
// queue per awaitable (woken through call_soon_threadsafe). Needs the lock.
std::shared_ptr<DeliveryQueue> queue_of(PyObject* loop) {
  static const char* kAttr = "_quorvane_delivery";
  const long pid = current_pid();
  bool inherited = false;
  Ref capsule = Ref::steal(PyObject_GetAttrString(loop, kAttr));
  if (capsule && PyCapsule_IsValid(capsule.get(), "quorvane.delivery")) {
    auto& queue = *static_cast<std::shared_ptr<DeliveryQueue>*>(PyCapsule_GetPointer(capsule.get(), "quorvane.delivery"));
    if (queue->pid == pid && !queue->is_closed()) return queue;
    // A queue closed under a loop that still runs (one that refused a callback for a reason
    // other than being closed) is replaced, so that later futures are still answered.
    inherited = queue->pid != pid;
  }
  PyErr_Clear();
  auto queue = std::make_shared<DeliveryQueue>();
  queue->pid = pid;
  auto* holder = new std::shared_ptr<DeliveryQueue>(queue);
  capsule = Ref::steal(PyCapsule_New(holder, "quorvane.delivery", &free_queue));
  if (!capsule) {
    delete holder;
    PyErr_Clear();
    return queue;
  }
  if (PyObject_SetAttrString(loop, kAttr, capsule.get()) < 0) {
    PyErr_Clear();
    return queue;
  }
  // Only a queue the loop keeps gets a descriptor, so there is one reader per loop. A loop made
  // before a fork shares its selector with the parent process: it gets none.
  if (!inherited) watch(loop, *queue, queue);
  return queue;
}

// Asks the loop of `raw` (just queued) to drain its queue. When the loop is closed, nothing waits
// for its futures any more: the queue is closed and what waits in it dropped quietly. Any other
// failure is not ours to swallow.
void wake_locked(Pending* raw, const std::shared_ptr<DeliveryQueue>& queue) {
  GilHeld gil;
  if (interpreter_gone()) return;
  // A callback the loop refuses, or drops unrun as it closes, closes the queue as it goes.
  Ref cb = Ref::steal(drain_callback(queue, false));
  Ref res = cb ? Ref::steal(PyObject_CallMethod(raw->loop.get(), "call_soon_threadsafe", "O", cb.get())) : Ref();
  if (res) return;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  Ref closed = Ref::steal(PyObject_CallMethod(raw->loop.get(), "is_closed", nullptr));
  const bool dropped = closed && PyObject_IsTrue(closed.get()) == 1;
  PyErr_Clear();
  PyErr_Restore(type, exc, tb);
  if (dropped) {
    PyErr_Clear();
  } else {
    PyErr_WriteUnraisable(raw->loop.get());
  }
}

// Runs on a thread that may wait for the interpreter lock (a blocking-pool thread, never a
// runtime worker): drops the outcome of a cancelled future (or one its closed loop refuses), or
// asks the loop to drain its queue.
void deliver_locked(std::unique_ptr<Pending> pending, Outcome outcome, bool cancelled) {
  // Counted before the check, so the exit hook either sees this thread or this thread sees the flag.
  g_delivering.fetch_add(1, std::memory_order_seq_cst);
  struct Done {
    ~Done() { g_delivering.fetch_sub(1, std::memory_order_seq_cst); }
  } done;
  if (interpreter_gone()) {
    // Releasing these would need the lock; the process is ending, so they are left behind.
    leave_behind(std::move(pending));
    leave_behind(std::make_unique<Outcome>(std::move(outcome)));
    return;
  }
  std::shared_ptr<DeliveryQueue> queue = pending->queue;
  if (!cancelled) {
    switch (queue->append(pending.get(), outcome)) {
      case DeliveryQueue::Appended::Queued:
        (void)pending.release();
        return;
      case DeliveryQueue::Appended::Wake:
        wake_locked(pending.release(), queue);
        return;
      case DeliveryQueue::Appended::Refused:
        break;  // its loop is closed: dropped as a cancelled one
    }
  }
  // Nothing to deliver: the future's parts go under the lock, the work's shares outside it.
  {
    GilHeld gil;
    if (interpreter_gone()) {
      leave_behind(std::move(pending));
      leave_behind(std::make_unique<Outcome>(std::move(outcome)));
      return;
    }
    pending.reset();
  }
}

// Hands a finished work's outcome to its loop from any thread. Where the loop watches its queue,
// this never takes the interpreter lock; elsewhere it runs deliver_locked, on `blocking` when
// given (the caller is a runtime worker, which must not wait for the lock), else inline.
void deliver(std::unique_ptr<Pending> pending, Outcome outcome, const CancelSignal& signal,
             const rt::RuntimeHandle* blocking) {
  bool cancelled = signal && signal->load(std::memory_order_acquire);
  if (pending->queue->wake_fd >= 0 && !cancelled) {
    // Held until the wake-up is written: once queued, the item (and with it the queue's last
    // share but this one) may go at any time, with a loop that closes meanwhile.
    const std::shared_ptr<DeliveryQueue> queue = pending->queue;
    const int fd = queue->wake_fd;
    switch (queue->append(pending.get(), outcome)) {
      case DeliveryQueue::Appended::Wake: {
        (void)pending.release();
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        return;
      }
      case DeliveryQueue::Appended::Queued:
        (void)pending.release();
        return;
      case DeliveryQueue::Appended::Refused:
        cancelled = true;  // its loop is closed: dropped as a cancelled one
        break;
    }
  }
  if (blocking == nullptr) {
    deliver_locked(std::move(pending), std::move(outcome), cancelled);
    return;
  }
  auto shared = std::make_shared<std::pair<Pending*, Outcome>>(pending.release(), std::move(outcome));
  if (!blocking->submit_blocking([shared, cancelled] {
        deliver_locked(std::unique_ptr<Pending>(shared->first), std::move(shared->second), cancelled);
      })) {
    // Runtime gone: the process is ending. The outcome's shares must not go on this thread.
    leave_behind(std::move(shared));
  }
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
  pending->queue = queue_of(pending->loop.get());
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

namespace {

PyObject* ask_running_loop() {
  // Looked up once: asyncio's C accelerated function, called on every query.
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
  }();
  if (get_running_loop == nullptr) {
    PyErr_Clear();
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr) : nullptr;
  }
  return PyObject_CallNoArgs(get_running_loop);
}

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 asyncio's get_running_loop asks the kernel for the process id on every call (a
// system call per query). The answer only changes when asyncio stores a new holder of the
// running loop in the thread's state dictionary, which it does each time a loop starts or
// stops on the thread. Every change to a dictionary gives it a new version tag, unique in the
// process, so the last answer is kept with the tag the dictionary had when it was asked: while
// the tag is unchanged the same holder is there, and it keeps the loop alive. Nothing is kept
// alive for the memo itself, so a loop that stopped (its holder replaced) and closed is freed
// at once, though the thread lives on. The process is compared too: a forked child has the same
// dictionary, but not the loop.
struct LoopMemo {
  PyObject* dict = nullptr;
  std::uint64_t version = 0;
  PyObject* loop = nullptr;  // borrowed: held by the holder in `dict` while the version stands
  long pid = 0;
};
thread_local LoopMemo t_loop_memo;

std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif

}  // namespace

PyObject* running_loop() {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  if (dict == nullptr) return ask_running_loop();
  LoopMemo& memo = t_loop_memo;
  const std::uint64_t version = dict_version(dict);  // read before asking: a change after shows next time
  const long pid = current_pid();
  if (memo.loop != nullptr && memo.dict == dict && memo.version == version && memo.pid == pid) {
    return new_ref(memo.loop);
  }
  PyObject* loop = ask_running_loop();
  memo = LoopMemo{};
  // Kept only where asyncio keeps its holder in this dictionary (its C accelerator does): a
  // loop it keeps elsewhere could change with the dictionary unchanged.
  static PyObject* const holder_key = PyUnicode_InternFromString("__asyncio_running_event_loop__");
  if (loop != nullptr && holder_key != nullptr) {
    if (PyDict_GetItemWithError(dict, holder_key) != nullptr) {
      memo = LoopMemo{dict, version, loop, pid};
    } else if (PyErr_Occurred()) {
      PyErr_Clear();
    }
  }
  return loop;
#else
  return ask_running_loop();
#endif
}

namespace {

// asyncio's own create_future is `Future(loop=self)` in Python; for loops that keep it, the
// future is built directly, skipping that frame. Other loops are asked as usual.
struct FutureMaking {
  PyObject* create_future_name = nullptr;
  PyObject* set_result_name = nullptr;
  PyObject* base_create_future = nullptr;
  PyObject* future_type = nullptr;
  PyObject* loop_kwnames = nullptr;
};

const FutureMaking* future_making() {
  static FutureMaking* made = [] () -> FutureMaking* {
    auto* m = new FutureMaking;
    m->create_future_name = PyUnicode_InternFromString("create_future");
    m->set_result_name = PyUnicode_InternFromString("set_result");
    if (m->create_future_name == nullptr || m->set_result_name == nullptr) return nullptr;
    Ref base_events = Ref::steal(PyImport_ImportModule("asyncio.base_events"));
    Ref base_loop = base_events ? Ref::steal(PyObject_GetAttrString(base_events.get(), "BaseEventLoop")) : Ref();
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (base_loop && asyncio) {
      m->base_create_future = PyObject_GetAttr(base_loop.get(), m->create_future_name);
      m->future_type = PyObject_GetAttrString(asyncio.get(), "Future");
      m->loop_kwnames = Py_BuildValue("(s)", "loop");
    }
    PyErr_Clear();  // without the shortcut every loop is asked
    return m;
  }();
  return made;
}

// Whether loops of `type` keep asyncio's own create_future. The answer is kept for the last
// type asked, as long as the type is unchanged (its version tag moves with any assignment).
bool keeps_base_create_future(const FutureMaking& m, PyTypeObject* type) {
  static PyTypeObject* last_type = nullptr;
  static unsigned int last_version = 0;
  static bool last_answer = false;
  const bool versioned = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  if (versioned && type == last_type && type->tp_version_tag == last_version) return last_answer;
  Ref own = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), m.create_future_name));
  if (!own) PyErr_Clear();
  const bool answer = own && own.get() == m.base_create_future;
  // Read after the lookup, which gives the type a valid tag when it had none.
  if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    last_type = type;
    last_version = type->tp_version_tag;
    last_answer = answer;
  }
  return answer;
}

PyObject* new_future(const FutureMaking& m, PyObject* loop) {
  if (m.base_create_future != nullptr && m.future_type != nullptr && m.loop_kwnames != nullptr &&
      keeps_base_create_future(m, Py_TYPE(loop))) {
    PyObject* args[] = {loop};
    return PyObject_Vectorcall(m.future_type, args, 0, m.loop_kwnames);
  }
  return PyObject_CallMethodNoArgs(loop, m.create_future_name);
}

}  // namespace

PyObject* ready_awaitable(PyObject* loop, PyObject* value) {
  Ref v = Ref::steal(value);
  if (!v) return nullptr;
  const FutureMaking* m = future_making();
  if (m == nullptr) return nullptr;
  Ref future = Ref::steal(new_future(*m, loop));
  if (!future) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethodOneArg(future.get(), m->set_result_name, v.get()));
  if (!done) return nullptr;
  return future.release();
}

std::uint64_t task_shares_released_holding_lock() {
  return g_shares_released_holding_lock.load(std::memory_order_relaxed);
}

bool interpreter_gone() {
  if (g_exiting.load(std::memory_order_acquire) || !Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace {
// getpid is a system call; every query asks, so the value is kept and renewed in a forked child.
std::atomic<long> g_pid{0};
void renew_pid() { g_pid.store(static_cast<long>(::getpid()), std::memory_order_relaxed); }
const bool g_pid_watched = [] {
  renew_pid();
  return ::pthread_atfork(nullptr, nullptr, &renew_pid) == 0;
}();
}  // namespace

long current_pid() {
  if (!g_pid_watched) return static_cast<long>(::getpid());
  return g_pid.load(std::memory_order_relaxed);
}
bool forked_since(long pid) { return pid != current_pid(); }

Result<std::shared_ptr<rt::Runtime>, std::string> process_runtime() {
  if (g_runtime != nullptr && g_runtime_pid == current_pid()) return *g_runtime;
  if (!exit_hook_registered()) return err(std::string("cannot register the interpreter exit hook"));
  // In a forked child the parent's runtime has no threads; it is abandoned, never destroyed.
  // Deliveries to loops that watch no descriptor need a blocking thread: one is started now.
  auto created = rt::Runtime::create(rt::RuntimeOptions{.min_blocking_threads = 1});
  if (!created) return err(std::move(created).error());
  leave_behind(std::unique_ptr<std::shared_ptr<rt::Runtime>>(std::exchange(g_runtime, nullptr)));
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
    } catch (...) {
      outcome = Outcome::failure(exception_to_py(std::current_exception()));
    }
    job = nullptr;  // the job's own shares (engine handle, runtimes) go before delivery
    deliver(std::move(p), std::move(outcome), nullptr, nullptr);
  });
  if (!queued) {
    std::unique_ptr<Pending> p(raw);
    Py_DECREF(future);
    PyErr_SetString(PyExc_RuntimeError, "the asynchronous runtime is shut down");
    return nullptr;
  }
  return future;
}

namespace {

// The work's outcome; a fault that escapes it becomes a failure.
template <class Make>
boost::asio::awaitable<Outcome> outcome_of(Make make) {
  try {
    co_return co_await make();
  } catch (...) {
    co_return Outcome::failure(exception_to_py(std::current_exception()));
  }
}

// An awaitable whose work runs on (or delivers through) the process-wide runtime: its future
// (a new reference), its Python side handed over to the work, and the cancel signal.
struct Started {
  PyObject* future = nullptr;
  Pending* pending = nullptr;
  CancelSignal signal;
  rt::RuntimeHandle handle;
};

std::optional<Started> start_on_process_runtime(Ref kept) {
  Started out;
  std::unique_ptr<Pending> pending = prepare(std::move(kept), &out.signal);
  if (!pending) return std::nullopt;
  auto runtime = process_runtime();
  if (!runtime) {
    PyErr_SetString(PyExc_SystemError, runtime.error().c_str());
    return std::nullopt;
  }
  out.future = new_ref(pending->future.get());
  out.pending = pending.release();
  out.handle = (*runtime)->handle();
  return out;
}

}  // namespace

PyObject* awaitable_async(std::function<boost::asio::awaitable<Outcome>(CancelSignal)> work, Ref kept) {
  auto started = start_on_process_runtime(std::move(kept));
  if (!started) return nullptr;
  auto body = [](rt::RuntimeHandle handle, Pending* raw, std::function<boost::asio::awaitable<Outcome>(CancelSignal)> work,
                 CancelSignal signal) -> boost::asio::awaitable<void> {
    Outcome outcome = co_await outcome_of([&] { return work(signal); });
    deliver(std::unique_ptr<Pending>(raw), std::move(outcome), signal, &handle);
  };
  started->handle.spawn(body(started->handle, started->pending, std::move(work), std::move(started->signal)));
  return started->future;
}

PyObject* awaitable_callback(const std::function<void(Completion)>& start, Ref kept) {
  auto started = start_on_process_runtime(std::move(kept));
  if (!started) return nullptr;
  // The completion runs on a thread that must not wait for the interpreter lock: where the loop
  // watches no descriptor, the delivery goes through the runtime's blocking pool.
  start([raw = started->pending, signal = std::move(started->signal), handle = started->handle](Outcome outcome) {
    deliver(std::unique_ptr<Pending>(raw), std::move(outcome), signal, &handle);
  });
  return started->future;
}

PyObject* awaitable_task(std::shared_ptr<rt::Runtime> runtime, std::function<boost::asio::awaitable<Outcome>()> work,
                         Ref kept) {
  if (!exit_hook_registered()) {
    PyErr_SetString(PyExc_SystemError, "cannot register the interpreter exit hook");
    return nullptr;
  }
  CancelSignal signal;
  std::unique_ptr<Pending> pending = prepare(std::move(kept), &signal);
  if (!pending) return nullptr;
  using Work = std::function<boost::asio::awaitable<Outcome>()>;
  // The work's shares and the runtime leave the task with the outcome: the last of them must not
  // be released on one of the runtime's own threads. The work goes first (members end in reverse
  // order): what it holds may be bound to the runtime's io_context, which the runtime's end frees.
  struct Shares {
    std::shared_ptr<rt::Runtime> runtime;
    Work work;
    ~Shares() {
      if (PyGILState_Check()) g_shares_released_holding_lock.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // Answers the future however the task ends, and is a parameter of the task's coroutine, so
  // that it goes with the task's frame even when the task never started: a task the runtime
  // drops without resuming it (a wake-up that could not be queued for want of memory, say), or
  // one that could not be started at all, answers with that failure rather than leaving its
  // future waiting for good. What an answer needs is made before the task starts, where a
  // failure raises at once: on the task's way answering takes no memory.
  struct Answer {
    Pending* raw = nullptr;
    CancelSignal signal;
    std::shared_ptr<Shares> shares;
    Outcome dropped;

    Answer(Pending* p, CancelSignal s, std::shared_ptr<Shares> sh, Outcome d)
        : raw(p), signal(std::move(s)), shares(std::move(sh)), dropped(std::move(d)) {}
    Answer(Answer&& o) noexcept
        : raw(std::exchange(o.raw, nullptr)),
          signal(std::move(o.signal)),
          shares(std::move(o.shares)),
          dropped(std::move(o.dropped)) {}
    Answer& operator=(Answer&&) = delete;
    void operator()(Outcome outcome) {
      const rt::RuntimeHandle handle = shares->runtime->handle();
      outcome.keep = std::move(shares);
      deliver(std::unique_ptr<Pending>(std::exchange(raw, nullptr)), std::move(outcome), signal, &handle);
    }
    ~Answer() {
      if (raw == nullptr) return;
      try {
        (*this)(std::move(dropped));
      } catch (...) {
        // Only a loop that watches no descriptor needs memory for the delivery, which is then
        // left as it is.
      }
    }
  };
  Outcome dropped = Outcome::failure(PendingError::runtime("query: the query's task was dropped before it finished"));
  auto shares = std::make_shared<Shares>();
  rt::RuntimeHandle handle = runtime->handle();
  shares->runtime = std::move(runtime);
  shares->work = std::move(work);
  PyObject* future = new_ref(pending->future.get());
  Answer answer(pending.release(), std::move(signal), std::move(shares), std::move(dropped));
  auto body = [](Answer answer) -> boost::asio::awaitable<void> {
    answer(co_await outcome_of([&] { return answer.shares->work(); }));
  };
  try {
    handle.spawn(body(std::move(answer)));
  } catch (...) {
    // The task went unstarted, and its answer with it: the future has its failure.
  }
  return future;
}

}  // namespace quorvane::py
