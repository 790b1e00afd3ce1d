// Each floor of the cycle sees the other: the link cycle is the finding.
#include "profile/settings/values.hpp"
#include "profile/presets/inherit.hpp"
