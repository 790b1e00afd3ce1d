#pragma once
// The turn ledger's operations: what the part tools record from the window's answers, and the
// check that lets a turn end "done" only when every part was built cleanly, measured, found
// sound and seen by the model. Variants are in ledger/variants.hpp, questions in
// ledger/questions.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"

namespace assistant::turn::ledger {

inline constexpr double kOverhangLimitDeg = 40;
inline constexpr double kDimensionSlack = 0.000001;

// Texts of the tools the reasons name.
inline constexpr std::string_view kFinish = "finish";
inline constexpr std::string_view kShowVariants = "show_variants";

void record_build_answer(TurnLedger& ledger, const nlohmann::json& args,
                         const nlohmann::json& answer);
void record_build_failure(TurnLedger& ledger, const std::optional<std::string>& part_ref,
                          std::string text);
void record_measurement(TurnLedger& ledger, const nlohmann::json& answer);
// True when that key was last built from an equal plan and spec (typed equality: 1 is not 1.0).
bool same_build(const TurnLedger& ledger, const std::optional<std::string>& part_ref,
                const nlohmann::json& plan, const nlohmann::json& spec);
void forget_build_inputs(TurnLedger& ledger, const std::string& part_ref);
void forget_part(TurnLedger& ledger, const std::string& part_ref);
// A build_part call goes to the window: the refusal counts start again.
void prepare_build(TurnLedger& ledger);
// The part's picture was taken; its current build number, none for a part the ledger lacks.
std::optional<std::uint64_t> mark_looked(TurnLedger& ledger, const std::string& part_ref);

// A picture that went out to the model in a request.
struct SentPicture {
  std::string part_ref;
  std::uint64_t build = 0;
};
// After a successful model call: a looked part becomes seen only when a picture of its current
// build was in the request.
void mark_pictures_seen(TurnLedger& ledger, const std::vector<SentPicture>& sent);
void object_edited(TurnLedger& ledger, std::string_view object_id);

struct Reason {
  std::string text;
  bool overhang = false;
};
std::vector<Reason> part_reasons(std::string_view part_ref, const LedgerPart& part,
                                 std::string_view tool);
std::string new_part_failure_reason(std::string_view error);

struct FinishRefusal {
  std::vector<std::string> failures;
  nlohmann::json answer;
  bool give_up = false;
};
// Nothing when the turn may finish; a refusal raises finish_refusals.
std::optional<FinishRefusal> finish_check(TurnLedger& ledger,
                                          const std::optional<std::string>& supports_note);

// True when the note is there and not blank: overhang reasons are waived.
bool waives_overhang(const std::optional<std::string>& supports_note);
// The shortest plain decimal that reads back to the value: 40, 52.5, 0.0001.
std::string plain_decimal(double value);

}  // namespace assistant::turn::ledger
