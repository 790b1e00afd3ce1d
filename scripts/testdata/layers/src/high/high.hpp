/*
 * Declares high() and passes low/low.hpp on to every file that includes it.
 */
#pragma once
#include "low/low.hpp"
int high();
