/*
 * Joins each named context's upstream legs and embedder with the [upstreams] and [embedders]
 * entries they reference. The merge goes field by field, and the context's value wins when it is
 * present. The results are then checked across sections and folded into the single ProxyConfig the
 * engine runs from. resolve_contexts is the shared core: validate_project calls it to surface
 * reference and endpoint errors, and project_to_proxy calls it again to build the record.
 * Projection itself reports nothing and falls back to plain [proxy] on any failure, so errors
 * surface only through validate_named_contexts.
 */
#include "config/projection.h"

#include <ostream>
#include <set>

#include "config/debug_text.h"

namespace quorvane::config {
namespace {

template <class T>
std::optional<T> pick(const std::optional<T>& leg, const std::optional<T>& resource) {
  // The leg's value wins whenever it is present, even when the resource sets one too.
  return leg ? leg : resource;
}

std::vector<std::string> pick_list(const std::optional<std::vector<std::string>>& leg,
                                   const std::vector<std::string>& resource) {
  // A list given on the leg replaces the resource's list whole, so an explicitly empty leg list
  // clears the resource's entries.
  return leg ? *leg : resource;
}

UpstreamEndpointConfig merge_leg(const ContextLegConfig& leg, const UpstreamResourceConfig& r) {
  UpstreamEndpointConfig e;
  e.id = leg.ref;
  // A url absent from both sides would leave this empty, but resolve_contexts rejects that case
  // before calling here.
  e.url = pick(leg.url, r.url).value_or(std::string());
  e.timeout_secs = pick(leg.timeout_secs, r.timeout_secs);
  e.weight = pick(leg.weight, r.weight);
  e.priority = pick(leg.priority, r.priority);
  e.max_concurrent = pick(leg.max_concurrent, r.max_concurrent);
  e.enabled = pick(leg.enabled, r.enabled);
  e.version_endpoint = pick(leg.version_endpoint, r.version_endpoint);
  e.version_poll_interval_secs = pick(leg.version_poll_interval_secs, r.version_poll_interval_secs);
  e.upstream_type = pick(leg.type, r.type);
  e.query_mode = pick(leg.query_mode, r.query_mode);
  e.table = pick(leg.table, r.table);
  e.embedding_column = pick(leg.embedding_column, r.embedding_column);
  e.content_column = pick(leg.content_column, r.content_column);
  e.metadata_columns = pick_list(leg.metadata_columns, r.metadata_columns);
  e.distance_metric = pick(leg.distance_metric, r.distance_metric);
  e.dimensions = pick(leg.dimensions, r.dimensions);
  e.index = pick(leg.index, r.index);
  e.search_fields = pick_list(leg.search_fields, r.search_fields);
  e.return_fields = pick_list(leg.return_fields, r.return_fields);
  e.api_key = pick(leg.api_key, r.api_key);
  return e;
}

const std::vector<AgentConfig>& effective_agents(const ConfigFile& file) {
  // Top-level agents take precedence entirely; [[proxy.agents]] is used only when there are none,
  // and the two lists are never mixed.
  return file.agents.empty() ? file.proxy.agents : file.agents;
}

}  // namespace

Result<std::vector<ResolvedContext>, std::string> resolve_contexts(const UpstreamResources& upstreams,
                                                                    const EmbedderResources& embedders,
                                                                    const NamedContexts& contexts) {
  std::vector<ResolvedContext> out;
  // Map iteration gives the ascending name order that the header promises and project_to_proxy's
  // choice of legs depends on.
  for (const auto& [name, ctx] : contexts) {
    ResolvedContext rc;
    rc.name = name;
    for (const auto& leg : ctx.upstreams) {
      const auto r = upstreams.find(leg.ref);
      // The first missing reference aborts the whole resolution, and no partial list is returned.
      if (r == upstreams.end())
        return err("context '" + name + "': upstream ref '" + leg.ref + "' not found in [upstreams]");
      // Checked before merging so the message names the resource, rather than surfacing as an
      // empty url in the endpoint checks.
      if (!leg.url && !r->second.url) return err("upstream resource '" + leg.ref + "': url required after leg merge");
      auto endpoint = merge_leg(leg, r->second);
      // The endpoint's message is passed through as is, without the context name.
      if (auto m = endpoint.validate()) return err(std::move(*m));
      rc.legs.push_back(ResolvedLeg{leg.ref, std::move(endpoint)});
    }
    if (ctx.embedder) {
      const auto& ce = *ctx.embedder;
      const auto e = embedders.find(ce.ref);
      if (e == embedders.end())
        return err("context '" + name + "': embedder ref '" + ce.ref + "' not found in [embedders]");
      // Each embedder field falls back separately, so a context can override only the model and
      // inherit the rest.
      rc.embedder = ResolvedEmbedder{ce.ref,
                                     pick(ce.provider, e->second.provider),
                                     pick(ce.model, e->second.model),
                                     pick(ce.api_key, e->second.api_key),
                                     pick(ce.base_url, e->second.base_url),
                                     pick(ce.batch_size, e->second.batch_size)};
    }
    rc.is_default = ctx.is_default.value_or(false);
    rc.description = ctx.description;
    rc.cache = ctx.cache;
    rc.scope = ctx.scope;
    rc.cascade = ctx.cascade;
    rc.federated = ctx.federated;
    out.push_back(std::move(rc));
  }
  return out;
}

std::string context_scope_error(const std::string& context, const std::string& scope_message) {
  return "context '" + context + "': scope: " + scope_message;
}

bool has_context(const NamedContexts& contexts, const std::string& name) { return contexts.count(name) != 0; }

std::optional<std::string> validate_project(const UpstreamResources& upstreams, const EmbedderResources& embedders,
                                            const NamedContexts& contexts, const std::vector<AgentConfig>& agents) {
  // Files without named contexts skip every check here, including the agent references.
  if (contexts.empty()) return std::nullopt;
  if (upstreams.empty()) return "contexts defined but [upstreams] is empty";
  std::size_t defaults = 0;
  for (const auto& [name, ctx] : contexts)
    if (ctx.is_default.value_or(false)) ++defaults;
  // Example: no default context gives the "exactly one" message, and two defaults give "only one".
  if (defaults == 0) return "contexts: exactly one context must have default = true";
  if (defaults > 1) return "contexts: only one context may have default = true";

  for (const auto& [name, r] : upstreams) {
    if (r.url)
      if (auto m = check_resource_url(name, *r.url)) return m;
    // A typed resource is checked on its own, before any leg can override it. A probe endpoint
    // receives only the type-related fields, with a placeholder scheme standing in for an absent
    // url.
    if (r.type) {
      UpstreamEndpointConfig probe;
      probe.id = name;
      probe.url = r.url.value_or("http://");
      probe.upstream_type = r.type;
      probe.query_mode = r.query_mode;
      probe.table = r.table;
      probe.distance_metric = r.distance_metric;
      if (auto m = probe.validate()) return "upstreams." + name + ": " + *m;
    }
  }
  for (const auto& [name, e] : embedders)
    if (e.provider && e.provider->empty()) return "embedders." + name + ": provider must not be empty";

  // Unknown refs, missing urls and failed endpoint checks come back unchanged from resolution.
  auto resolved = resolve_contexts(upstreams, embedders, contexts);
  if (!resolved) return std::move(resolved).error();
  for (const auto& rc : resolved.value()) {
    if (rc.legs.empty()) return "context '" + rc.name + "': at least one upstream leg required";
    for (const auto& leg : rc.legs) {
      // The url is checked again after merging because a leg may replace the resource's url.
      if (auto m = check_resource_url(leg.ref, leg.endpoint.url)) return m;
      const auto& t = leg.endpoint.timeout_secs;
      // Example: 0 or 301 fails, 300 passes, and an absent timeout is allowed.
      if (t && (*t == 0 || *t > 300))
        return "context '" + rc.name + "': leg '" + leg.ref + "': timeout_secs must be 1..=300, got " +
               std::to_string(*t);
    }
    if (auto m = rc.scope.validate()) return context_scope_error(rc.name, *m);
    if (rc.cache.max_entries && *rc.cache.max_entries == 0)
      return "context '" + rc.name + "': cache.max_entries must be > 0";
  }

  for (const auto& a : agents) {
    if (a.id.empty()) return "agent id must not be empty";
    // Agent references are checked against the raw context names; resolution has already succeeded
    // for every context by this point.
    for (const auto& c : a.allowed_contexts)
      if (!has_context(contexts, c))
        return "agent '" + a.id + "': allowed_contexts entry '" + c + "' not found in [contexts]";
    if (a.default_context && !has_context(contexts, *a.default_context))
      return "agent '" + a.id + "': default_context '" + *a.default_context + "' not found in [contexts]";
  }
  return std::nullopt;
}

std::optional<std::string> validate_named_contexts(const ConfigFile& file) {
  const auto agents = clone_agents(effective_agents(file));
  return validate_project(file.upstreams, file.embedders, file.contexts, agents);
}

ProxyConfig project_to_proxy(const ConfigFile& file) {
  // A copy of [proxy] with any legacy upstream_url promoted; it is the whole result when there are
  // no contexts or when resolution fails.
  ProxyConfig out = file.proxy;
  out.promote_legacy_upstream();
  auto resolved = resolve_contexts(file.upstreams, file.embedders, file.contexts);
  if (!resolved || resolved.value().empty()) return out;
  const auto& contexts = resolved.value();

  // The [server] addresses override [proxy] only when they are set.
  if (file.server.listen) out.listen = file.server.listen;
  if (file.server.http_listen) out.http_listen = file.server.http_listen;

  // If no context is marked default, the first by name is used; validate_project rejects that
  // layout.
  const ResolvedContext* chosen = &contexts.front();
  for (const auto& rc : contexts)
    if (rc.is_default) {
      chosen = &rc;
      break;
    }
  out.scope = chosen->scope;
  out.cascade = chosen->cascade;
  out.federated = chosen->federated;
  const auto& cache = chosen->cache;
  // Only the cache fields the default context sets replace the [proxy] values.
  if (cache.fresh_secs) out.fresh_duration_secs = cache.fresh_secs;
  if (cache.stale_secs) out.stale_duration_secs = cache.stale_secs;
  if (cache.max_entries) out.max_entries = cache.max_entries;
  if (cache.max_memory_mb) out.cache.max_memory_mb = cache.max_memory_mb;
  if (cache.eviction_policy) out.cache.eviction_policy = cache.eviction_policy;

  // Contexts come in ascending name order, so which of several legs naming the same resource
  // wins does not change from one start to the next.
  std::vector<UpstreamEndpointConfig> pool;
  // The first leg to claim a ref contributes its merged endpoint; later legs with the same ref are
  // dropped, even when their overrides differ.
  std::set<std::string> taken;
  for (const auto& rc : contexts)
    for (const auto& leg : rc.legs)
      if (taken.insert(leg.ref).second) pool.push_back(leg.endpoint);
  if (!pool.empty()) {
    // Replacing the list also drops any promoted legacy upstream, and clearing upstream_url keeps
    // it from returning.
    out.upstreams = std::move(pool);
    out.upstream_url.reset();
  }
  // [[proxy.agents]] survives when there are no top-level agents.
  if (!file.agents.empty()) out.agents = clone_agents(file.agents);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ResolvedLeg& leg) {
  return os << "ResolvedLeg{ ref=\"" << leg.ref << "\" " << leg.endpoint << " }";
}

std::ostream& operator<<(std::ostream& os, const ResolvedEmbedder& e) {
  os << "ResolvedEmbedder{";
  debug::field(os, "ref", e.ref);
  debug::embedder_fields(os, e);
  return os << " }";
}

}  // namespace quorvane::config
