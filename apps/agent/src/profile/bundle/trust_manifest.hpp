#pragma once
// The trust manifest text this binary is built with. Defined alone in its own translation unit
// (trust_manifest.cpp) so that a test-only executable can link a manifest of test keys in its
// place; no release binary carries a switch to it.
#include <string_view>

namespace profile::bundle::trust {

std::string_view trust_manifest_text();

}  // namespace profile::bundle::trust
