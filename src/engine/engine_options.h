#pragma once
// EngineOptions: the in-process engine's start-up options, one optional field per constructor
// argument of the Python `Engine`.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::engine {

struct EngineOptions {
  std::optional<std::string> config;            // path of the TOML file (bytes as given)
  std::optional<std::string> persist_path;      // refused: persistence is not available
  std::optional<std::uint64_t> ttl_secs;        // fresh window, 300 s when absent
  std::optional<std::uint64_t> stale_ttl_secs;  // stale window, 3600 s when absent
  std::optional<std::string> context;           // default context, "global" when absent
  std::optional<bool> semantic;                 // carried, read by nobody
  std::optional<float> threshold;               // carried, read by nobody
  std::optional<std::uint64_t> max_entries;     // entry capacity of the cache; 0 is refused
  std::optional<std::uint64_t> max_memory;      // fixed memory budget in bytes
  std::optional<double> memory_fraction;        // share of available memory, 0.7 when absent
  std::optional<std::string> dashboard_listen;  // host:port of the observability listener
};

}  // namespace quorvane::engine
