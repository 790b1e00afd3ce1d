#include "low.hpp"

// Upward: agent_low links nothing of agent_high.
#include "high/high.hpp"

// Upward again inside an implementation file, after the unit has read the header once.
#include "low/low_impl.ipp"

int low() { return 1; }
