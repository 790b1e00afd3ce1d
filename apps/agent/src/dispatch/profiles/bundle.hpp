#pragma once
// The `bundle.*` methods. Every failure answers -32603 with its text; the busy lock reads "busy:
// another bundle operation is in progress". Blocking: the caller runs it on the blocking pool.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace profile::bundle {
struct BundleContext;
}

namespace dispatch::profiles::bundle {

// The bundle.* rows of the method registry.
std::span<const MethodInfo> methods();

server::DispatchResult handle_bundle_method(profile::bundle::BundleContext& ctx,
                                            const std::string& method,
                                            const nlohmann::json& params);

}  // namespace dispatch::profiles::bundle
