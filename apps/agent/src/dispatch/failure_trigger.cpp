#include "dispatch/failure_trigger.hpp"

namespace dispatch::errors {

// Alone in its file so that a test executable can link its own definition instead.
FailureTrigger failure_trigger() { return nullptr; }

}  // namespace dispatch::errors
