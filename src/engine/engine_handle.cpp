/*
 * Starts an in-process engine: start loads the configuration, builds the shared state, applies the
 * options to its cache and contexts, and binds the optional dashboard listener. The background
 * starters (memory loop, dashboard server) run only with a runtime current, either from start or
 * later from the caller, and atomic flags keep each to one run. The shutdown token in the view
 * ties them together: close and the destructor cancel it, ending the tasks that watch it.
 */
#include "engine/engine_handle.h"

#include <boost/asio/ip/tcp.hpp>

#include "config/load.h"
#include "engine/dashboard_server.h"
#include "engine/memory.h"
#include "engine/memory_loop.h"

namespace quorvane::engine {
namespace {

constexpr std::uint64_t kDefaultFreshSecs = 300;
constexpr std::uint64_t kDefaultStaleSecs = 3600;
constexpr double kDefaultMemoryFraction = 0.7;

}  // namespace

Result<std::shared_ptr<EngineHandle>, EngineError> EngineHandle::start(EngineOptions options, MemorySource memory) {
  auto loaded = config::load_engine_config(options.config);
  if (!loaded) return err(EngineError::config(loaded.error()));
  config::ProxyConfig& cfg = loaded->effective;
  // The option's entry limit is applied before the cache is built, so its eviction queue
  // targets follow it rather than the file's value.
  if (options.max_entries && *options.max_entries > 0) cfg.max_entries = static_cast<std::size_t>(*options.max_entries);

  auto built = server::build_app_state(cfg, server::default_member_factory());
  if (!built) return err(EngineError::config(built.error()));
  server::AppState state = std::move(built).value();

  // Checked only after the state is built, so configuration errors are reported before this
  // refusal.
  if (options.persist_path) return err(EngineError::feature_disabled("persistence"));
  if (options.max_entries) {
    // A zero skips the earlier config override and is refused here, e.g. max_entries = 0 leaves
    // cfg untouched, then returns this error.
    if (*options.max_entries == 0) return err(EngineError::config("cache.max_entries must be > 0"));
    state.cache->set_capacity(*options.max_entries);
  }

  auto handle = std::shared_ptr<EngineHandle>(new EngineHandle());
  handle->memory_ = std::move(memory);
  // A fixed byte budget disables memory pressure; otherwise the fraction, clamped to [0, 1] (1.5
  // becomes 1.0, -0.2 becomes 0.0), sets the first budget from one probe and is kept for the loop.
  if (options.max_memory) {
    state.cache->set_memory_budget(*options.max_memory);
  } else {
    double f = options.memory_fraction.value_or(kDefaultMemoryFraction);
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
    handle->memory_pressure_ = true;
    handle->memory_fraction_ = f;
    state.cache->set_memory_budget(budget_from_fraction(handle->memory_.probe(), f));
  }
  state.cache->set_windows(server::saturating_seconds(options.ttl_secs.value_or(kDefaultFreshSecs)),
                               server::saturating_seconds(options.stale_ttl_secs.value_or(kDefaultStaleSecs)));

  std::string context = options.context.value_or(std::string(server::ContextRegistry::global_name()));
  // An already existing context, such as the global default, is accepted; any other failure to
  // create it is a configuration error.
  if (auto e = state.contexts->create(context); !e.ok() && e.error().kind != server::ContextError::Kind::AlreadyExists) {
    return err(EngineError::config(e.error().text()));
  }
  if (auto e = state.contexts->switch_to(context); !e.ok()) return err(EngineError::config(e.error().text()));

  if (options.dashboard_listen) {
    auto bound = DashboardListener::bind(*options.dashboard_listen);
    if (!bound) return err(EngineError::config(bound.error()));
    handle->listener_ = std::move(bound).value();
    handle->listener_addr_ = handle->listener_->local_address();
  }

  handle->startup_runtime_ = rt::RuntimeHandle::current();
  handle->view_ = EngineView{std::move(state), std::move(context), rt::CancellationToken()};
  // Tasks go on a runtime current here (the create road); otherwise the caller's starters run them.
  if (handle->startup_runtime_) {
    // Spawned before the dashboard, so if the dashboard fails the discarded handle's destructor
    // cancels the token this loop watches.
    handle->spawn_memory_loop();
    if (auto started = handle->start_dashboard(); !started) return err(std::move(started).error());
  }
  return handle;
}

// The token is cancelled first so watching tasks stop, then the handle's share of the state is
// dropped, then the listener closes.
EngineHandle::~EngineHandle() {
  view_.shutdown.cancel();
  view_.state = server::AppState{};
  if (listener_) listener_->close();
}

void EngineHandle::spawn_refresh_worker() {
  // An engine holds no refresh worker; the flag only records that the starter ran.
  refresh_started_.exchange(true);
}

void EngineHandle::spawn_memory_loop() {
  // The loop runs only when the budget follows a fraction; its shrink callback holds its own share
  // of the cache.
  if (!memory_pressure_) return;
  auto runtime = rt::RuntimeHandle::current();
  if (!runtime || memory_loop_started_.exchange(true)) return;
  MemoryLoopParts parts{memory_.probe,
                        [cache = view_.state.cache](std::uint64_t budget) { cache->shrink_to_budget(budget); },
                        kMemoryLoopInterval, memory_.sleep};
  runtime->spawn(memory_pressure_loop(std::move(parts), view_.shutdown, memory_fraction_));
}

Result<void, EngineError> EngineHandle::start_dashboard() {
  if (!listener_) return {};
  auto runtime = rt::RuntimeHandle::current();
  // The flag is set before the work below, so a failure after it still counts as the one run.
  if (!runtime || dashboard_started_.exchange(true)) return {};
  auto fd = listener_->duplicate();
  if (!fd) return err(EngineError::config("dashboard listen: " + fd.error()));
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acceptor(runtime->executor());
  // An IPv6 local address is written bracketed, e.g. "[::1]:8080", so a leading '[' picks v6; any
  // other form is taken as v4.
  const bool v6 = listener_addr_ && !listener_addr_->empty() && listener_addr_->front() == '[';
  acceptor.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd->get(), ec);
  if (ec) return err(EngineError::config("dashboard listen: " + ec.message()));
  auto ctx = std::make_shared<ServerContext>(server::build_router(), view_.state, view_.shutdown);
  // The handle keeps only a weak link while the server context holds the strong one, so
  // keep_while_tasks_run's value lives exactly as long as the server and its connections.
  auto keep = std::make_shared<TaskKeep>();
  task_keep_ = keep;
  ctx->keep = std::move(keep);
  runtime->spawn(run_dashboard_server(std::move(acceptor), std::move(fd).value(), std::move(ctx)));
  return {};
}

void EngineHandle::keep_while_tasks_run(std::shared_ptr<void> keep) {
  // Written while this share holds the slot, so its last holder, on whatever thread, sees it.
  if (auto slot = task_keep_.lock()) slot->value = std::move(keep);
}

// Unlike the destructor, the state stays in place; only the token, the listener and the release
// hold are let go.
void EngineHandle::close() {
  view_.shutdown.cancel();
  if (listener_) listener_->close();
  release_hold_.let_go();
}

EngineStats EngineHandle::stats() const {
  const auto snap = view_.state.metrics->snapshot();
  EngineStats s;
  s.hits = snap.cache_hits;
  s.misses = snap.cache_misses;
  s.evictions = snap.evictions;
  s.size = view_.state.cache->len();
  return s;
}

void EngineHandle::clear(const std::function<void()>& letting_go) { view_.state.cache->clear(letting_go); }

std::optional<std::string> EngineHandle::dashboard_addr() const { return listener_addr_; }

}  // namespace quorvane::engine
