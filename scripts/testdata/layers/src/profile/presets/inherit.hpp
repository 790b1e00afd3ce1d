/*
 * Declares inherit(), which settings/values.cpp includes too, one half of the cycle.
 */
#pragma once
int inherit();
