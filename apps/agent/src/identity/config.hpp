#pragma once
// Where the identity provider is and who the agent is to it. Always available: unset or blank
// variables fall back to compiled-in defaults (hosts under .example until the deployment's own
// values are built in).
#include <string>
#include <vector>

namespace identity {

inline constexpr const char* kClientIdVariable = "ROZOVA_RIZADADER_IVARUD_OZ";
inline constexpr const char* kIssuerVariable = "VADADA_DEDIDADOZ_OZUDOD";
inline constexpr const char* kDefaultIssuer = "https://auth.vantrel.example/application/o/revazi/";
inline constexpr const char* kDefaultClientId = "VantrelRevaziDesktopAgent0000000000000000";

struct IdentityConfig {
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;

  static IdentityConfig from_env();
  // The fixed six scopes, offline_access last.
  static std::vector<std::string> default_scopes();
};

}  // namespace identity
