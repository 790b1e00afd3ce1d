// A header that the source reading is not given (a folder of its own): its macros reach the
// units only through the preprocessor.
#pragma once
#define CAT(a, b) CAT_(a, b)
#define CAT_(a, b) a##b
