#include "low.hpp"

// Upward: agent_low links nothing of agent_high.
#include "high/high.hpp"

int low() { return 1; }
