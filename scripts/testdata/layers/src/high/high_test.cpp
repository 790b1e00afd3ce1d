// A test sees its executable's links too: agent_side, and agent_low's fixture.
#include "high/high.hpp"
#include "low/low_fixture.hpp"
#include "side/side.hpp"
