#pragma once
// The asyncio bridge: the process-wide runtime and the awaitable call. Work runs on the
// process-wide runtime without the interpreter lock; its outcome is turned into a Python object
// under the lock and handed to the caller's event loop with call_soon_threadsafe.
#include "sdk/python/args.h"
#include "sdk/python/left_behind.h"
#include "sdk/python/pyref.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/runtime/runtime.h"

namespace quorvane::py {

// What a finished work hands to Python. `build` runs under the interpreter lock and gets the
// object the call kept alive (or nullptr); it returns a new reference or nullptr with an error.
// `keep` holds shares of the work that must be released on the event loop's thread, after
// delivery and outside the interpreter lock (a runtime, say, which must not end on its own thread).
struct Outcome {
  std::function<PyObject*(PyObject* kept)> build;
  std::optional<PendingError> error;
  std::shared_ptr<void> keep;

  static Outcome value(std::function<PyObject*(PyObject* kept)> b) { return {std::move(b), std::nullopt}; }
  static Outcome failure(PendingError e) { return {nullptr, std::move(e)}; }
};

// Set from the future's done callback when the awaitable was cancelled.
using CancelSignal = std::shared_ptr<std::atomic<bool>>;

// The runtime of every awaitable; built at the first call of the process (and again in a
// child after fork: the parent's threads do not exist there). Needs the interpreter lock.
Result<std::shared_ptr<rt::Runtime>, std::string> process_runtime();

// Awaitable call whose work is one job on the process-wide runtime's blocking pool.
// `kept` is held (and released) under the interpreter lock only. Returns the future or nullptr.
PyObject* awaitable_blocking(std::function<Outcome()> job, Ref kept = {});

// Awaitable call whose work is an asynchronous operation on the process-wide runtime.
PyObject* awaitable_async(std::function<boost::asio::awaitable<Outcome>(CancelSignal)> work, Ref kept = {});

// Completes an awaitable started by awaitable_callback; callable once, from any thread.
using Completion = std::function<void(Outcome)>;

// Awaitable call whose work completes through a callback of its own (on a thread of another
// library, say): `start` runs at once under the interpreter lock, must not block, and arranges
// for the completion to be called exactly once. While the work waits it holds no thread of ours.
// The outcome's `keep` is released on the event loop's thread after delivery.
PyObject* awaitable_callback(const std::function<void(Completion)>& start, Ref kept = {});

// Awaitable call whose work is a task on `runtime` (an engine's own, say). While the work waits
// it holds no thread; its outcome is queued for the caller's event loop without the interpreter
// lock, and the loop completes every queued future in one callback. The work runs to its end
// even when the future is cancelled. `runtime` and the work itself are released on the loop's
// thread after delivery.
PyObject* awaitable_task(std::shared_ptr<rt::Runtime> runtime, std::function<boost::asio::awaitable<Outcome>()> work,
                         Ref kept = {});

// The calling thread's running asyncio event loop (a new reference), or nullptr with asyncio's
// RuntimeError set when none runs: the check every awaitable call makes first.
PyObject* running_loop();

// An awaitable bound to `loop` that is already done with `value` (stolen; nullptr passes an error
// through): the loop's own future, so gather, wait_for and done callbacks treat it as any other.
PyObject* ready_awaitable(PyObject* loop, PyObject* value);

// How many awaitable_task works, with their runtime shares, were let go of with the interpreter
// lock held (they never should be: what they hold may be large, or join threads as it goes); for
// the tests.
std::uint64_t task_shares_released_holding_lock();

// True when Python objects must no longer be touched from other threads (interpreter exiting).
bool interpreter_gone();

// True in a child process forked after the object stamped with `pid` was made.
bool forked_since(long pid);
long current_pid();

}  // namespace quorvane::py
