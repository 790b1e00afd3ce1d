// agent_top links agent_high, which keeps agent_low to itself (PRIVATE).
#include "high/high.hpp"
#include "low/low.hpp"
