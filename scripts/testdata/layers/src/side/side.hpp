#pragma once
// A header-only module (agent_side by the naming rule) reaching up from a header.
#include "high/high.hpp"
