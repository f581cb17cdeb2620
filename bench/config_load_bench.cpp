// Parsing and loading a configuration file of realistic size: start-up pays this once per engine,
// so the figure that matters is how it grows with the number of upstreams and contexts.
#include <benchmark/benchmark.h>

#include <string>

#include "config/load.h"
#include "config/toml.h"

namespace {

// Builds TOML text with fixed proxy sections plus one [[proxy.upstreams]] table per upstream. For
// example, 3 upstreams gives ids up0..up2, hosts 10.0.0.0..10.0.0.2 and weights 1..3; hosts wrap
// every 250 and weights cycle through 1..5.
std::string config_text(int upstreams) {
  std::string t =
      "[proxy]\nfresh_duration_secs = 300\nstale_duration_secs = 3600\nmax_entries = 10000\n"
      "[proxy.cache]\nmax_memory_mb = 512\n[proxy.circuit_breaker]\nfailure_threshold = 10\n"
      "[proxy.socket_tuning]\ntcp_nodelay = true\n[proxy.peer]\npeers = [\"a:1\", \"b:2\"]\n";
  for (int i = 0; i < upstreams; ++i) {
    const std::string n = std::to_string(i);
    t.append("[[proxy.upstreams]]\nid = \"up").append(n).append("\"\nurl = \"http://10.0.0.")
        .append(std::to_string(i % 250)).append(":7700\"\nweight = ").append(std::to_string(1 + i % 5))
        .append("\ntimeout_secs = 30\n");
  }
  return t;
}

void BM_TomlParse(benchmark::State& state) {
  // The text is built once, outside the timed loop, so only parsing is timed.
  const std::string text = config_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = quorvane::config::toml::parse(text);
    // Keeps the parsed document from being optimised away as unused.
    benchmark::DoNotOptimize(doc);
  }
  // Iterations times text size turns the timing into throughput that can be compared across the
  // three sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TomlParse)->Arg(1)->Arg(16)->Arg(256);

void BM_LoadConfigText(benchmark::State& state) {
  const std::string text = config_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Same inputs as BM_TomlParse, so the two figures can be set side by side at each size.
    auto loaded = quorvane::config::load_config_text(text);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LoadConfigText)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
