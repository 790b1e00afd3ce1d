#pragma once
// Why an attachment was not taken in: the assistant's intake-failure record, shown to the model
// under "warnings" of the attachments note.
#include <nlohmann/json.hpp>

#include "assistant/records.hpp"

namespace assistant::intake {

using IntakeFailure = records::IntakeFailure;
namespace failure = records::intake_failure;

inline nlohmann::json to_json(const IntakeFailure& f) { return records::to_value(f); }

}  // namespace assistant::intake
