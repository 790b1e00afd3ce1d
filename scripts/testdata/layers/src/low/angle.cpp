// Upward in angle brackets: the include root makes it compile all the same.
#include <high/high.hpp>

// Upward from a file of another kind that a source includes.
#include "low/table.inc"
