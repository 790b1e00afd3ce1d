#pragma once
// The failures of the profile-bundle code. Each kind has a fixed text form and a fixed RPC code,
// so a refused apply or a busy lock reads the same wherever it reaches the interface.
#include <cstdint>
#include <string>
#include <string_view>

namespace profile::bundle {

class BundleError {
 public:
  enum class Kind : std::uint8_t {
    TarballInvalid,
    SignatureInvalid,
    ClientTooNew,
    BundleDowngrade,
    ClientTooOld,
    KeyRevoked,
    AdminRequired,
    BusyApply,
    Io,
  };

  static BundleError tarball_invalid(std::string_view detail);
  static BundleError signature_invalid(std::string_view detail);
  // `upper_bound`: the highest agent version (exclusive) the bundle accepts.
  static BundleError client_too_new(std::string_view upper_bound, std::string_view agent_version);
  static BundleError bundle_downgrade(std::string_view offered, std::string_view max_seen);
  // `lower_bound`: the lowest agent version the bundle accepts.
  static BundleError client_too_old(std::string_view lower_bound, std::string_view agent_version);
  static BundleError key_revoked(std::string_view key_id);
  static BundleError admin_required(std::string_view detail);
  static BundleError busy_apply();
  static BundleError io(std::string_view detail);

  Kind kind() const { return kind_; }
  // "busy: another bundle operation is in progress", "signing key revoked: k1", ...
  const std::string& text() const { return text_; }
  // -32004 for BusyApply, -32010..-32016 for the refusals, -32603 for Io.
  std::int32_t rpc_code() const;

  bool operator==(const BundleError&) const = default;

 private:
  BundleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace profile::bundle
