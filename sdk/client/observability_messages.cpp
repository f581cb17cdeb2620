/*
 * Builds the wire field tables of the observability records. Each spec() maps members to field
 * numbers from 1 upward in member order. The field array and the MessageSpec are kept in
 * function-local statics, so each table is built once and the returned reference stays valid for
 * the program's life. The nested records ClientInfo and UpstreamInfo have tables of their own, and
 * DistillEntry's response_json is the one member declared with bytes_field rather than field.
 */
#include "sdk/client/observability_messages.h"

namespace quorvane::sdk {

using wire::bytes_field;
using wire::field;
using wire::FieldSpec;
using wire::MessageSpec;

const MessageSpec& GetCacheDistillRequest::spec() {
  using M = GetCacheDistillRequest;
  // The four request fields are numbered 1 to 4 in the order the request record declares them.
  static const FieldSpec f[] = {
      field<&M::context>(1, "context"),
      field<&M::tier>(2, "tier"),
      field<&M::limit>(3, "limit"),
      field<&M::include_stale>(4, "include_stale"),
  };
  static const MessageSpec s{"GetCacheDistillRequest", f};
  return s;
}

const MessageSpec& StatsResponse::spec() {
  using M = StatsResponse;
  // This is the widest table here at ten fields. hit_rate and upstream_error_rate are doubles,
  // while the counters are unsigned 64-bit.
  static const FieldSpec f[] = {
      field<&M::uptime_secs>(1, "uptime_secs"),
      field<&M::cache_entries>(2, "cache_entries"),
      field<&M::total_hits>(3, "total_hits"),
      field<&M::total_misses>(4, "total_misses"),
      field<&M::hit_rate>(5, "hit_rate"),
      field<&M::upstream_requests>(6, "upstream_requests"),
      field<&M::upstream_failures>(7, "upstream_failures"),
      field<&M::upstream_error_rate>(8, "upstream_error_rate"),
      field<&M::degradation_level>(9, "degradation_level"),
      field<&M::paused>(10, "paused"),
  };
  static const MessageSpec s{"StatsResponse", f};
  return s;
}

const MessageSpec& CircuitStatusResponse::spec() {
  using M = CircuitStatusResponse;
  // state is carried as text, and the three counters follow as fields 2 to 4.
  static const FieldSpec f[] = {
      field<&M::state>(1, "state"),
      field<&M::failure_count>(2, "failure_count"),
      field<&M::success_count>(3, "success_count"),
      field<&M::consecutive_failures>(4, "consecutive_failures"),
  };
  static const MessageSpec s{"CircuitStatusResponse", f};
  return s;
}

const MessageSpec& QueueStatsResponse::spec() {
  using M = QueueStatsResponse;
  static const FieldSpec f[] = {
      field<&M::pending>(1, "pending"),
      field<&M::capacity>(2, "capacity"),
      field<&M::utilization>(3, "utilization"),
  };
  static const MessageSpec s{"QueueStatsResponse", f};
  return s;
}

const MessageSpec& ClientInfo::spec() {
  using M = ClientInfo;
  static const FieldSpec f[] = {
      field<&M::request_id>(1, "request_id"),
      field<&M::started_at_ms>(2, "started_at_ms"),
      field<&M::query>(3, "query"),
      field<&M::source>(4, "source"),
  };
  static const MessageSpec s{"ClientInfo", f};
  return s;
}

const MessageSpec& ClientsResponse::spec() {
  using M = ClientsResponse;
  // clients holds ClientInfo records, which have their own table above.
  static const FieldSpec f[] = {
      field<&M::clients>(1, "clients"),
      field<&M::total_completed>(2, "total_completed"),
      field<&M::total_rejected>(3, "total_rejected"),
  };
  static const MessageSpec s{"ClientsResponse", f};
  return s;
}

const MessageSpec& UpstreamInfo::spec() {
  using M = UpstreamInfo;
  static const FieldSpec f[] = {
      field<&M::id>(1, "id"),
      field<&M::url>(2, "url"),
      field<&M::health_status>(3, "health_status"),
      field<&M::weight>(4, "weight"),
      field<&M::priority>(5, "priority"),
  };
  static const MessageSpec s{"UpstreamInfo", f};
  return s;
}

const MessageSpec& PoolStatusResponse::spec() {
  using M = PoolStatusResponse;
  // The four counts come first and the upstream list last, as field 5.
  static const FieldSpec f[] = {
      field<&M::total_upstreams>(1, "total_upstreams"),
      field<&M::healthy_upstreams>(2, "healthy_upstreams"),
      field<&M::degraded_upstreams>(3, "degraded_upstreams"),
      field<&M::offline_upstreams>(4, "offline_upstreams"),
      field<&M::upstreams>(5, "upstreams"),
  };
  static const MessageSpec s{"PoolStatusResponse", f};
  return s;
}

const MessageSpec& DistillEntry::spec() {
  using M = DistillEntry;
  // response_json is declared with bytes_field, matching the header's note that it is never parsed
  // or validated. embedding, a vector of floats, is the only repeated numeric field in these
  // tables.
  static const FieldSpec f[] = {
      field<&M::query>(1, "query"),
      field<&M::context_id>(2, "context_id"),
      field<&M::upstream_id>(3, "upstream_id"),
      field<&M::cached_at_ms>(4, "cached_at_ms"),
      field<&M::extended_count>(5, "extended_count"),
      bytes_field<&M::response_json>(6, "response_json"),
      field<&M::hash_hex>(7, "hash_hex"),
      field<&M::embedding>(8, "embedding"),
  };
  static const MessageSpec s{"DistillEntry", f};
  return s;
}

}  // namespace quorvane::sdk
