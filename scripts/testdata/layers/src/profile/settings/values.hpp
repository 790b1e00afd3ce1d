/*
 * Declares values(), which presets/inherit.cpp includes too, the cycle's other half.
 */
#pragma once
int values();
