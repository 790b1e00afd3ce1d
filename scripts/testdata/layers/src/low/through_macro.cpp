// Upward through a macro that names the header.
#define UPWARD "high/high.hpp"
#include UPWARD
#include "low/low.hpp"
