// The module's own tests see its fixture, and what their executable links.
#include "low/low_fixture.hpp"
