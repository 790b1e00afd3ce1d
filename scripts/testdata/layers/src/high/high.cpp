/*
 * Defines high() as one more than low(), so low()'s 1 gives 2.
 */
#include "high/high.hpp"

int high() { return low() + 1; }
