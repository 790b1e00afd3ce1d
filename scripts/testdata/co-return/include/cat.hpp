// A header that the source reading is not given (a folder of its own): its macros reach the
// units only through the preprocessor.
#pragma once
#define PLANTED_CAT(a, b) PLANTED_CAT_(a, b)
#define PLANTED_CAT_(a, b) a##b
#define PLANTED_AWAIT PLANTED_CAT(co_, await)
