#pragma once
// Turns each configured upstream into its pool member through the adapter factory.
#include "proxy/server/app_state.h"

namespace quorvane::engine {

server::MemberFactory upstream_member_factory();

}  // namespace quorvane::engine
