// Included by low.cpp only: agent_low's.
#include "high/high.hpp"
