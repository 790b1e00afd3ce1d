#pragma once
// Only tests include this: it sees what agent_low_tests links (agent_side among them).
#include "low/low.hpp"
#include "side/side.hpp"
