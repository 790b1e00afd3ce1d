#pragma once
// The `rx517.*` methods: passports and calibrations of the maker's RX517 printers, filed by
// their identifying keys and handed back as given. Each runs one store operation under the
// store connection's lock; nothing is sent. Blocking.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::profiles::rx517 {

// The family's table: rx517.*.
const MethodTable& table();

}  // namespace dispatch::profiles::rx517
