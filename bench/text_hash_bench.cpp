// The text hash the query-statistics map, the context registry and the key memo use, against the
// standard library's string hash, over the text lengths agents send. Compare the two rows of one
// length in one run: the keyed hash should stay well under the standard one.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_hash.h"

namespace {

std::vector<std::string> texts(std::size_t bytes) {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    std::string t = "agent query " + std::to_string(i) + " about vector search engines and caching ";
    while (t.size() < bytes) t += t;
    t.resize(bytes);
    out.push_back(std::move(t));
  }
  return out;
}

void BM_TextHash(benchmark::State& state) {
  const auto ts = texts(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::hash_text(ts[i++ & 63]));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextHash)->Arg(8)->Arg(46)->Arg(100)->Arg(1000);

void BM_StdHash(benchmark::State& state) {
  const auto ts = texts(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  const std::hash<std::string_view> h;
  for (auto _ : state) benchmark::DoNotOptimize(h(ts[i++ & 63]));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdHash)->Arg(8)->Arg(46)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
