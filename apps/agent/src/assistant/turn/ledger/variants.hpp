#pragma once
// Variants of a part, offered to the person with show_variants: shown only when the group has at
// least two members, every member is sound and seen, and no two share a name.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"
#include "core/assistant_event.hpp"

namespace assistant::turn::ledger::variants {

// The items of the group, marked shown; or the refusal answer for the model (show_refusals
// raised).
std::expected<std::vector<core::VariantItem>, nlohmann::json> variants_check(
    TurnLedger& ledger, std::string_view group, const std::optional<std::string>& supports_note);

core::VariantItem variant_item(const std::string& part_ref, const LedgerPart& part);

}  // namespace assistant::turn::ledger::variants
