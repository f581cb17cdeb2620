#include "engine/engine_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include "common/runtime/sleep.h"
#include "engine/memory.h"
#include "proxy/cache_key.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

using namespace quorvane;
using engine::EngineHandle;
using engine::EngineOptions;
namespace fs = std::filesystem;

namespace {

// One folder for the whole run, removed as the binary exits.
std::string write_config(const std::string& name, const std::string& text) {
  static const quorvane::testing::ScratchDir configs("qv_engine_");
  if (!configs.ok()) {
    ADD_FAILURE() << configs.error();
    return {};
  }
  const fs::path p = configs / (name + ".toml");
  std::ofstream(p) << text;
  return p.string();
}

const char* kFileWithOwnWindows =
    "[proxy]\nfresh_duration_secs = 60\nstale_duration_secs = 120\nmax_entries = 50\n"
    "[proxy.cache]\nmax_memory_mb = 1\n";

TEST(EngineStart, OptionsReplaceTheFileValues) {
  const std::string cfg = write_config("windows", kFileWithOwnWindows);
  struct Case {
    const char* name;
    EngineOptions options;
    std::chrono::seconds fresh, stale;
    std::uint64_t capacity, small_target;
    std::optional<std::uint64_t> budget;  // nullopt: 0.7 of the available memory
    std::string context;
  };
  const Case cases[] = {
      {"defaults", {.config = cfg}, std::chrono::seconds(300), std::chrono::seconds(3600), 50, 5, std::nullopt,
       "global"},
      {"options",
       {.config = cfg, .ttl_secs = 7, .stale_ttl_secs = 9, .context = "agents", .max_entries = 20, .max_memory = 0},
       std::chrono::seconds(7), std::chrono::seconds(9), 20, 2, 0, "agents"},
      {"existing context", {.config = cfg, .context = "default", .max_memory = 123}, std::chrono::seconds(300),
       std::chrono::seconds(3600), 50, 5, 123, "default"},
      {"zero fraction", {.config = cfg, .memory_fraction = 0.0}, std::chrono::seconds(300),
       std::chrono::seconds(3600), 50, 5, engine::kBudgetFloor, "global"},
      {"nan fraction", {.config = cfg, .memory_fraction = std::nan("")}, std::chrono::seconds(300),
       std::chrono::seconds(3600), 50, 5, engine::kBudgetFloor, "global"},
  };
  constexpr std::uint64_t kAvailable = 10ull << 30;
  for (const Case& c : cases) {
    auto started = EngineHandle::start(c.options, {[] { return kAvailable; }});
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error().to_string();
    const auto& h = *started;
    const auto& cache = *h->view().state.cache;
    EXPECT_EQ(cache.fresh_ttl(), c.fresh) << c.name;
    EXPECT_EQ(cache.stale_window(), c.stale) << c.name;
    EXPECT_EQ(cache.capacity(), c.capacity) << c.name;
    // The entry limit given as an option also sets the eviction queue targets.
    EXPECT_EQ(cache.queue_state().small_target, c.small_target) << c.name;
    EXPECT_EQ(cache.memory_budget(), c.budget.value_or(7516192768u)) << c.name;  // 0.7 of 10 GiB
    EXPECT_EQ(h->memory_pressure(), !c.options.max_memory.has_value()) << c.name;
    EXPECT_EQ(h->view().state.contexts->current_name(), c.context) << c.name;
    EXPECT_EQ(h->view().default_context, c.context) << c.name;
    EXPECT_FALSE(h->startup_runtime().has_value()) << c.name;
  }
}

TEST(EngineStart, FailuresInStepOrder) {
  const std::string good = write_config("good", "[proxy]\n");
  const std::string broken = write_config("broken", "[proxy]\nmax_entries = 0\n");
  struct Case {
    EngineOptions options;
    std::string text;
  };
  const Case cases[] = {
      {{}, "config: config_toml is required"},
      {{.config = broken, .persist_path = "x"}, "config: Config validation error: proxy.max_entries must be > 0"},
      {{.config = good, .persist_path = "x", .max_entries = 0}, "feature `persistence`"},
      {{.config = good, .max_entries = 0}, "config: cache.max_entries must be > 0"},
      {{.config = good, .dashboard_listen = "256.0.0.1:1"}, "config: dashboard listen 256.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    auto started = EngineHandle::start(c.options);
    ASSERT_FALSE(started.ok()) << c.text;
    EXPECT_EQ(started.error().to_string().find(c.text), 0u) << started.error().to_string();
  }
}

TEST(EngineStart, MemoryLoopShrinksTheCacheWhenTheProbeFalls) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::string good = write_config("memory", "[proxy]\n");
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  auto available = std::make_shared<std::atomic<std::uint64_t>>(10ull << 30);
  // Each wait between measurements lasts a millisecond instead of ten seconds.
  engine::MemorySource memory{[available] { return available->load(); },
                              [](std::chrono::nanoseconds) { return rt::sleep_for(std::chrono::milliseconds(1)); }};
  std::shared_ptr<EngineHandle> h;
  {
    auto entered = (*runtime)->enter();  // start-up spawns the loop on the current runtime
    auto started = EngineHandle::start({.config = good, .memory_fraction = 1.0}, memory);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    h = *started;
  }
  auto& cache = *h->view().state.cache;
  EXPECT_EQ(cache.memory_budget(), 10ull << 30);
  for (int i = 0; i < 40; ++i) {
    auto [key, text] = proxy::CacheKey::from_query("global", "query " + std::to_string(i));
    proxy::QueryResponse r;
    r.results.push_back(proxy::SearchResult{});
    r.results.back().content = std::string(MiB, 'x');
    cache.insert(key, text, r, "proxy-1", "global");
  }
  ASSERT_GT(cache.bytes_in_use(), 32 * MiB);
  available->store(20 * MiB);
  // The budget is stored before the eviction runs: wait for both.
  EXPECT_TRUE(quorvane::testing::eventually(
      [&] { return cache.memory_budget() == 20 * MiB && cache.bytes_in_use() <= 20 * MiB; }));
  EXPECT_EQ(cache.memory_budget(), 20 * MiB);
  EXPECT_LE(cache.bytes_in_use(), 20 * MiB);
  h->close();
}

TEST(EngineStart, CloseCancelsAndReleaseCancelsFirst) {
  const std::string good = write_config("close", "[proxy]\n");
  auto started = EngineHandle::start({.config = good, .dashboard_listen = "127.0.0.1:0"});
  ASSERT_TRUE(started.ok());
  rt::CancellationToken token = (*started)->view().shutdown;
  EXPECT_TRUE((*started)->dashboard_addr().has_value());
  EXPECT_FALSE(token.is_cancelled());
  started->reset();
  EXPECT_TRUE(token.is_cancelled());
}

// On the create road the dashboard server starts on the runtime current at start-up, not the
// one the queries run on; the state it holds binds to the latter at the first query, so what the
// engine hands keep_while_tasks_run (that runtime) must stay until the server has let go of the
// state, and go then.
TEST(EngineStart, WhatTheTasksKeepGoesAfterTheServerLetGoOfTheState) {
  const std::string good = write_config("keep", "[proxy]\n");
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  std::shared_ptr<EngineHandle> h;
  {
    auto entered = (*runtime)->enter();
    // max_memory: no memory loop, so the server is the only task holding the state.
    auto started = EngineHandle::start({.config = good, .max_memory = 0, .dashboard_listen = "127.0.0.1:0"});
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    h = *started;
  }
  std::weak_ptr<const void> state = h->view().state.cache;
  // How many shares of the state were left when the keep went; -1: not gone yet. The handle
  // stays, so its share is the one left once the server has let go of its own.
  auto left = std::make_shared<std::atomic<long>>(-1);
  h->keep_while_tasks_run(std::shared_ptr<void>(new int(0), [state, left](int* p) {
    left->store(state.use_count());
    delete p;
  }));
  EXPECT_EQ(left->load(), -1);  // the server runs
  h->close();                    // cancels the server's token
  EXPECT_TRUE(quorvane::testing::eventually([&] { return left->load() != -1; }));
  EXPECT_EQ(left->load(), 1);
}

TEST(EngineStart, WhatTheTasksKeepGoesAtOnceWhenNoneRuns) {
  const std::string good = write_config("keep_none", "[proxy]\n");
  for (const bool listen : {false, true}) {
    // Without a listener no server starts; without a current runtime the caller starts it later.
    auto started = EngineHandle::start({.config = good, .max_memory = 0,
                                        .dashboard_listen = listen ? std::optional<std::string>("127.0.0.1:0")
                                                                   : std::nullopt});
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> watch = kept;
    (*started)->keep_while_tasks_run(std::move(kept));
    EXPECT_TRUE(watch.expired()) << listen;
  }
}

}  // namespace

namespace {

TEST(EngineStart, ListenerThatCannotReachTheRuntimeIsAConfigurationError) {
  const std::string good = write_config("handover", "[proxy]\n");
  auto started = EngineHandle::start({.config = good, .max_memory = 0, .dashboard_listen = "127.0.0.1:0"});
  ASSERT_TRUE(started.ok());
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  auto entered = (*runtime)->enter();
  // No descriptor left for the server's duplicate of the listening socket.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto dashboard = (*started)->start_dashboard();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(dashboard.ok());
  EXPECT_EQ(dashboard.error().to_string().rfind("config: dashboard listen: ", 0), 0u) << dashboard.error().to_string();
}

}  // namespace
