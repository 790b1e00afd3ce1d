#pragma once
// The bottom module: includes nothing of the others.
int low();
