#pragma once
// What the turns of one cycle share: the parts built so far and what is known of each, the
// refusal and question counters, and the model calls made. Kept by the hub between a turn that
// asked the person (or offered variants) and the turn that answers it; owned by the running
// turn's task otherwise, so it needs no lock. The operations are in turn/ledger.hpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "requests/assistant_params.hpp"

namespace assistant {

enum class PartView : std::uint8_t {
  NotLooked,
  // A picture was taken; the model has not been shown it yet.
  Looked,
  Seen,
};

struct PartVariant {
  std::string group;
  std::string name;
  std::string idea;
  bool operator==(const PartVariant&) const = default;
};

struct LedgerPart {
  // Separate objects the build asks for; none means one.
  std::optional<std::uint64_t> spec_parts;
  std::vector<requests::Dimension> dimensions;
  std::vector<std::string> object_ids;
  // Plan steps the window rejected, then those it failed to apply.
  std::vector<std::string> unapplied_steps;
  std::optional<std::string> build_failure;
  std::optional<requests::Measured> measurement;
  std::optional<PartVariant> variant;
  std::uint64_t variant_seq = 0;
  bool shown = false;
  bool changed_since_shown = false;
  bool overhang_accepted = false;
  PartView view = PartView::NotLooked;
  // Raised whenever the part stops being the one a picture showed (a build, a failed build, an
  // edit of its objects): a picture counts only while its build is the part's current one.
  std::uint64_t build = 0;
};

// A picture of a part that went into the conversation and has not been found in a request yet.
// It is known by the length and hash of its image text, so a later request finds it wherever it
// stands: in this turn's messages or, after a question or variants, in the next turn's history.
struct PendingPicture {
  std::string part_ref;
  std::uint64_t build = 0;
  std::size_t bytes = 0;
  std::size_t hash = 0;
};

// The plan and spec a part was last built from.
struct BuildInputs {
  nlohmann::json plan;
  nlohmann::json spec;
};

struct TurnLedger {
  // The error of the last failed build_part without part_ref.
  std::optional<std::string> new_part_failure;
  // By part_ref; the absent key stands for the build without part_ref.
  std::map<std::optional<std::string>, BuildInputs> build_inputs;
  // By part_ref, in byte order.
  std::map<std::string, LedgerPart> parts;
  std::uint64_t finish_refusals = 0;
  std::uint64_t next_variant_seq = 0;
  std::uint64_t show_refusals = 0;
  // A build_part call has been sent to the window in this cycle.
  bool build_requested = false;
  // The cycle builds variants of a part, offered with show_variants (a larger call budget).
  bool builds_variants = false;
  // Model calls made in the cycle so far.
  std::uint64_t model_calls = 0;
  std::uint64_t questions_asked = 0;
  std::set<std::string> asked_topics;
  // Numbers the builds of all parts, so a part's build number is never reused.
  std::uint64_t next_build = 1;
  std::vector<PendingPicture> pending_pictures;
};

}  // namespace assistant
