#pragma once
// EngineHandle: one running in-process engine — its shared state, default context, shutdown
// token, optional dashboard listener and the once-flags of its background tasks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/memory_release.h"
#include "common/result.h"
#include "common/runtime/cancellation_token.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sleep.h"
#include "engine/dashboard_listener.h"
#include "engine/engine_error.h"
#include "engine/engine_options.h"
#include "engine/memory.h"
#include "engine/run_query.h"

namespace quorvane::engine {

// Where an engine learns how much memory the process may use, and how its memory-pressure loop
// waits between measurements; tests hand in fixed values and their own waits.
struct MemorySource {
  std::function<std::uint64_t()> probe = [] { return available_memory(); };
  rt::Sleeper sleep = rt::timer_sleep;
};

struct EngineStats {
  std::uint64_t hits = 0, misses = 0, size = 0, evictions = 0;
};

class EngineHandle {
 public:
  // Reads and checks the configuration, builds the state and applies the options. Starts the
  // background tasks itself only when a runtime is current on the calling thread.
  static Result<std::shared_ptr<EngineHandle>, EngineError> start(EngineOptions options, MemorySource memory = {});

  // Cancels the shutdown token before the state is released; closes the listener last.
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  // Starters, each effective at most once per engine and only with a runtime current.
  void spawn_refresh_worker();
  void spawn_memory_loop();
  // A listener that cannot be handed to the current runtime is a configuration error.
  Result<void, EngineError> start_dashboard();

  // Keeps `keep` until the background tasks holding the engine's state have ended; dropped at once
  // when none runs. For tasks started on another runtime than the one the engine's queries run
  // on (the create road starts them on the runtime current then): parts of the state bind to
  // the runtime of their first use (the upstream HTTP client's timer and sockets), so the
  // queries' runtime must outlive every task that may still let go of the state.
  void keep_while_tasks_run(std::shared_ptr<void> keep);

  // Cancels the shutdown token and stops the listener accepting (for every holder of the
  // listening socket). Not for a process forked after the engine started: the token, the
  // runtime's event machinery and the socket there are the parent's, which still serves through
  // them, and the runtime's locks may have been held by parent threads at the fork. Nothing of
  // the engine's is left for such a child to close: its copies of the listening socket's
  // descriptors (the listener's and the server's) went at the fork itself.
  void close();
  bool is_closed() const { return view_.shutdown.is_cancelled(); }

  EngineStats stats() const;
  // Empties the cache; see CacheStore::clear for where its entries are freed.
  void clear(const std::function<void()>& letting_go = {});
  std::optional<std::string> dashboard_addr() const;

  const EngineView& view() const { return view_; }
  bool memory_pressure() const { return memory_pressure_; }
  double memory_fraction() const { return memory_fraction_; }
  // The runtime that was current during start-up, if any (what the runtime route reports).
  const std::optional<rt::RuntimeHandle>& startup_runtime() const { return startup_runtime_; }

 private:
  EngineHandle() = default;

  bool memory_pressure_ = false;
  MemorySource memory_;
  double memory_fraction_ = 0.7;
  EngineView view_;
  std::optional<rt::RuntimeHandle> startup_runtime_;
  std::unique_ptr<DashboardListener> listener_;
  std::optional<std::string> listener_addr_;
  std::atomic<bool> dashboard_started_{false};
  std::atomic<bool> refresh_started_{false};
  std::atomic<bool> memory_loop_started_{false};
  // The dashboard server's hold on keep_while_tasks_run's value; gone once the server and its
  // connections are.
  struct TaskKeep {
    std::shared_ptr<void> value;
  };
  std::weak_ptr<TaskKeep> task_keep_;
  // Keeps the release thread waiting for more frees while the engine runs; let go at close().
  memory_release::Hold release_hold_;
};

}  // namespace quorvane::engine
