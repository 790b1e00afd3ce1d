// agent_top links agent_high, which keeps agent_low to itself (PRIVATE). The unit has read
// low/low.hpp through high/high.hpp already; the second include is refused all the same.
#include "high/high.hpp"
#include "low/low.hpp"
#include "top/top.hpp"
