#pragma once
// The trust manifest text this binary is built with, and the clock the bundle checks read.
// Defined alone in their own translation unit (trust_manifest.cpp) so that a test-only executable
// can link a manifest of test keys and a settable clock in their place; no release binary carries
// a switch to either.
#include <string_view>

#include "record/datetime.hpp"

namespace profile::bundle::trust {

std::string_view trust_manifest_text();

// Now, as the sync poller and local imports check key windows against it.
record::DateTime bundle_clock_now();

}  // namespace profile::bundle::trust
