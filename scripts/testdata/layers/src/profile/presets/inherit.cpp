#include "profile/presets/inherit.hpp"
#include "profile/settings/values.hpp"
