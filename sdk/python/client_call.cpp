#include "sdk/python/client_call.h"

#include "sdk/python/guard.h"

namespace quorvane::py {
namespace {

using Canceller = std::shared_ptr<sdk::CallCanceller>;

// The future's done callback: a cancelled future abandons its call.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  auto* canceller = static_cast<Canceller*>(PyCapsule_GetPointer(capsule, "quorvane.call"));
  if (canceller == nullptr) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) (*canceller)->cancel();
  Py_RETURN_NONE;
}
PyMethodDef on_done_def = {"_quorvane_abandon_call", guarded<&on_done>, METH_O, nullptr};

void free_canceller(PyObject* capsule) { delete static_cast<Canceller*>(PyCapsule_GetPointer(capsule, "quorvane.call")); }

bool abandon_when_cancelled(PyObject* future, const Canceller& canceller) {
  auto* held = new Canceller(canceller);
  Ref capsule = Ref::steal(PyCapsule_New(held, "quorvane.call", &free_canceller));
  if (!capsule) {
    delete held;
    return false;
  }
  Ref cb = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
  if (!cb) return false;
  return static_cast<bool>(Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", cb.get())));
}

}  // namespace

PendingError sdk_error_to_py(sdk::SdkError error) {
  switch (error.kind) {
    case sdk::SdkError::Kind::Connection:
      return client_error_to_py(ClientErrorKind::Connection, 0, std::move(error.message));
    case sdk::SdkError::Kind::Status:
      return client_error_to_py(ClientErrorKind::Status, error.code, std::move(error.message));
    case sdk::SdkError::Kind::InvalidArgument:
      return client_error_to_py(ClientErrorKind::InvalidArgument, 0, std::move(error.message));
    case sdk::SdkError::Kind::Timeout:
      break;
  }
  return client_error_to_py(ClientErrorKind::Timeout, 0, {});
}

namespace {
// grpc's own threads do not exist in a forked child, and a child's transport shares its parent's
// descriptors: there every awaitable takes a blocking-pool thread, as blocking calls would.
const long g_load_pid = current_pid();
}  // namespace

// The call runs on grpc's own threads and holds none of ours while it waits; its completion
// hands the outcome to the bridge, which delivers it to the caller's loop.
PyObject* client_awaitable(std::shared_ptr<const sdk::SdkClient> client, ClientRun run, ClientSettle settle) {
  auto canceller = std::make_shared<sdk::CallCanceller>();
  Ref future;
  if (forked_since(g_load_pid)) {
    future = Ref::steal(awaitable_blocking([client, run = std::move(run), settle = std::move(settle), canceller]() {
      return settle(run(sdk::CallOptions{canceller}));
    }));
  } else {
    future = Ref::steal(awaitable_callback([&](Completion complete) {
      auto deferred = std::make_shared<sdk::Deferred>();
      deferred->done = [client, settle = std::move(settle),
                        complete = std::move(complete)](std::shared_ptr<void> result) mutable {
        Outcome outcome;
        try {
          outcome = settle(std::move(result));
        } catch (...) {
          outcome = Outcome::failure(exception_to_py(std::current_exception()));
        }
        // The client's last share may go with the call, and it must not go here: grpc cannot take
        // down its last channel from one of its own callback threads (it would join the thread it
        // runs on, and aborts). Moved, not copied, so this closure, released on this thread once
        // the call is over, holds no share of it; the outcome's is released on the loop's thread.
        outcome.keep = std::const_pointer_cast<sdk::SdkClient>(std::move(client));
        complete(std::move(outcome));
      };
      (void)run(sdk::CallOptions{canceller, std::move(deferred)});
    }));
  }
  if (!future) return nullptr;
  // Attached before the loop can run the delivery, which it does on this thread later.
  if (!abandon_when_cancelled(future.get(), canceller)) {
    canceller->cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace quorvane::py
