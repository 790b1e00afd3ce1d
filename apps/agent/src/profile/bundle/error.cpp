/*
 * Pairs a failure kind with its finished message when the failure is raised, and maps the kind
 * alone to an RPC code when a caller asks. The constructor is private, so the factories here fix
 * which wording goes with which kind, and equality compares both.
 */
#include "profile/bundle/error.hpp"

namespace profile::bundle {

namespace {
// Copies the views into one new string, so the arguments of a factory need only live through the
// call.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

BundleError BundleError::tarball_invalid(std::string_view detail) {
  return {Kind::TarballInvalid, join({"tarball invalid: ", detail})};
}
BundleError BundleError::signature_invalid(std::string_view detail) {
  return {Kind::SignatureInvalid, join({"signature invalid: ", detail})};
}
BundleError BundleError::client_too_new(std::string_view upper_bound,
                                        std::string_view agent_version) {
  return {Kind::ClientTooNew, join({"client too new (bundle requires < ", upper_bound,
                                    ", agent is ", agent_version, ")"})};
}
// Both arguments are plain views, so swapping them still compiles: `offered` goes first, as in
// "bundle downgrade: 1.2 < max_seen 1.3".
BundleError BundleError::bundle_downgrade(std::string_view offered, std::string_view max_seen) {
  return {Kind::BundleDowngrade, join({"bundle downgrade: ", offered, " < max_seen ", max_seen})};
}
BundleError BundleError::client_too_old(std::string_view lower_bound,
                                        std::string_view agent_version) {
  return {Kind::ClientTooOld, join({"client too old (bundle requires >= ", lower_bound,
                                    ", agent is ", agent_version, ")"})};
}
BundleError BundleError::key_revoked(std::string_view key_id) {
  return {Kind::KeyRevoked, join({"signing key revoked: ", key_id})};
}
BundleError BundleError::admin_required(std::string_view detail) {
  return {Kind::AdminRequired, join({"admin override required: ", detail})};
}
BundleError BundleError::busy_apply() {
  return {Kind::BusyApply, "busy: another bundle operation is in progress"};
}
BundleError BundleError::io(std::string_view detail) { return {Kind::Io, join({"io: ", detail})}; }

// The codes do not follow the enum order (TarballInvalid comes first but is -32014), so they
// cannot be computed from the kind's value.
std::int32_t BundleError::rpc_code() const {
  switch (kind_) {
    case Kind::TarballInvalid: return -32014;
    case Kind::SignatureInvalid: return -32010;
    case Kind::ClientTooNew: return -32013;
    case Kind::BundleDowngrade: return -32011;
    case Kind::ClientTooOld: return -32012;
    case Kind::KeyRevoked: return -32015;
    case Kind::AdminRequired: return -32016;
    case Kind::BusyApply: return -32004;
    case Kind::Io: return -32603;
  }
  // Reached only by a value outside the enumerators; with no default label, -Wswitch can point out
  // a new kind that lacks a case.
  return -32603;
}

}  // namespace profile::bundle
