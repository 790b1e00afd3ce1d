/*
 * Keeps the per-part record that decides whether a turn may finish. Build, measure and view
 * results are written into the ledger, and each new build or edit makes the earlier measurement
 * and picture worthless. part_reasons turns what is still open on a part into sentences for the
 * model, and finish_check gathers them over the parts and counts the refusals. Two things tie the
 * steps together: a build number from one counter, which matches pictures to builds, and the
 * stored plan and spec, which let same_build recognise a repeated request.
 */
#include "assistant/turn/ledger.hpp"

#include <cmath>

#include <fmt/format.h>

#include "assistant/turn/text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "record/record.hpp"
#include "record/value.hpp"

namespace assistant::turn::ledger {

namespace {

const base::log::Logger kLedgerLog{"vantrel_revazi_agent::assistant::turn"};

using json = nlohmann::json;

// A value of another type counts as absent, so a part_ref given as a number is handled like a
// build of a new part.
std::optional<std::string> ledger_string_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json ledger_member_or_null(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

// The variant a build_part call asks for: a group and a name that are not blank.
std::optional<PartVariant> requested_variant(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("variant");
  if (it == args.end() || !it->is_object()) return std::nullopt;
  auto group = ledger_string_arg(*it, "group");
  auto name = ledger_string_arg(*it, "name");
  if (!group || !name) return std::nullopt;
  // Trimmed before they are stored, because groups are later compared as exact strings.
  std::string g(base::trim_white_space(*group));
  std::string n(base::trim_white_space(*name));
  if (g.empty() || n.empty()) return std::nullopt;
  // The idea is optional; when it is missing the variant gets an empty one.
  auto idea = ledger_string_arg(*it, "idea");
  return PartVariant{std::move(g), std::move(n),
                     idea ? std::string(base::trim_white_space(*idea)) : std::string()};
}

// The part no longer is what an earlier picture showed.
void start_new_build(TurnLedger& ledger, LedgerPart& part) {
  // Both lines belong together: the view state asks for a new picture, and the new number keeps a
  // picture of the old build from counting in mark_pictures_seen.
  part.view = PartView::NotLooked;
  part.build = ledger.next_build++;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Rewrites exponent notation by moving the decimal point through the digits. For 1.5e-07 the
// digits are 15 and the point sits after 1; adding -7 gives -6, so six zeros follow "0." and the
// result is 0.00000015. For 1e+16 the point lands at 17 with one digit, so 16 zeros are appended.
std::string plain_decimal(double value) {
  // Infinity and NaN have no digits to spell out and are returned as the library writes them.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  // Shortest digits with an exponent: spell them out without it.
  const int exponent = std::stoi(text.substr(e + 1));
  std::string mantissa = text.substr(0, e);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.erase(0, 1);
  const auto dot = mantissa.find('.');
  std::string digits = mantissa;
  int point = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

bool waives_overhang(const std::optional<std::string>& supports_note) {
  return supports_note && !base::is_blank(*supports_note);
}

// With the count back at zero, finish_check again refuses twice before the refusal that gives up.
void prepare_build(TurnLedger& ledger) {
  ledger.finish_refusals = 0;
  ledger.show_refusals = 0;
  ledger.build_requested = true;
}

// Replaces the part's entry with a fresh one, so an earlier failure, measurement or accepted
// overhang does not carry over. Only the variant data is taken from the old entry, by the rules
// further down.
void record_build_answer(TurnLedger& ledger, const nlohmann::json& args,
                         const nlohmann::json& answer) {
  const auto requested = ledger_string_arg(args, "part_ref");
  auto read = record::read_record<requests::BuildAnswer>(answer);
  if (!read) {
    kLedgerLog.warn("assistant: unreadable build_part answer", {{"error", read.error().text()}});
    // The window may have built something, so the attempt is recorded as failed under the
    // requested ref, or as a new-part failure when none was given.
    record_build_failure(ledger, requested, "the answer of the window could not be read");
    return;
  }
  requests::BuildAnswer built = std::move(*read);
  json plan = ledger_member_or_null(args, "plan");
  json spec = ledger_member_or_null(args, "spec");
  if (!requested) ledger.new_part_failure.reset();
  // Stored under the requested key and under the ref the window returned. A new part has no
  // requested ref, so its inputs go under the empty key as well, and same_build finds a repeat by
  // either.
  ledger.build_inputs[requested] = BuildInputs{plan, spec};
  ledger.build_inputs[built.part_ref] = BuildInputs{std::move(plan), spec};

  requests::Spec read_spec;
  // A spec that cannot be read does not reject the build; the part is then checked against a
  // default Spec.
  if (auto s = record::read_record<requests::Spec>(spec)) read_spec = std::move(*s);

  struct Old {
    PartVariant variant;
    std::uint64_t seq;
    bool shown;
  };
  // Copied out now, because the entry it comes from is replaced at the end.
  std::optional<Old> old;
  if (auto it = ledger.parts.find(built.part_ref); it != ledger.parts.end() && it->second.variant) {
    old = Old{*it->second.variant, it->second.variant_seq, it->second.shown};
  }
  auto wanted = requested_variant(args);
  if (wanted) {
    // Unshown variants of another group leave the ledger: the model has moved on from them.
    std::vector<std::string> stale;
    // The refs are collected first, since erasing inside this loop would invalidate its iterator.
    for (const auto& [ref, part] : ledger.parts) {
      if (ref != built.part_ref && part.variant && part.variant->group != wanted->group &&
          !part.shown) {
        stale.push_back(ref);
      }
    }
    for (const auto& ref : stale) forget_part(ledger, ref);
  }

  LedgerPart part;
  // Rebuilt within its group: the part takes the new name and idea but keeps its sequence number.
  // If it was already shown, it is marked as changed since.
  if (old && wanted && old->variant.group == wanted->group) {
    part.variant = PartVariant{old->variant.group, wanted->name, wanted->idea};
    part.variant_seq = old->seq;
    part.shown = old->shown;
    // A rebuild that names no variant leaves the part the variant it was.
    part.changed_since_shown = old->shown;
  } else if (old && !wanted) {
    part.variant = old->variant;
    part.variant_seq = old->seq;
    part.shown = old->shown;
    part.changed_since_shown = old->shown;
  } else if (wanted) {
    for (auto& [ref, other] : ledger.parts) {
      if (ref != built.part_ref && other.variant && other.variant->group == wanted->group &&
          other.shown) {
        other.variant.reset();
      }
    }
    part.variant = std::move(*wanted);
    // An unshown variant that moves to another group keeps its number, say 4; one that was shown,
    // or a part that had no variant, draws the next from the counter.
    if (old && !old->shown) {
      part.variant_seq = old->seq;
    } else {
      part.variant_seq = ledger.next_variant_seq++;
    }
  }
  part.spec_parts = read_spec.parts;
  part.dimensions = std::move(read_spec.dimensions);
  part.object_ids = std::move(built.object_ids);
  // Rejected and failed steps end up in one list, as part_reasons treats both as not applied.
  for (const auto& s : built.rejected_steps) part.unapplied_steps.push_back(s.id);
  for (const auto& s : built.failed_steps) part.unapplied_steps.push_back(s.id);
  start_new_build(ledger, part);
  ledger.parts.insert_or_assign(built.part_ref, std::move(part));
}

// Without a ref there is no part to mark, so the text is kept on the ledger itself until a build
// without part_ref succeeds.
void record_build_failure(TurnLedger& ledger, const std::optional<std::string>& part_ref,
                          std::string text) {
  if (!part_ref) {
    ledger.new_part_failure = std::move(text);
    return;
  }
  // The stored inputs go, so that same_build does not take a retry with the same plan and spec for
  // a repeat of a good build.
  forget_build_inputs(ledger, *part_ref);
  // Creates the entry when the ledger lacks the part, so that finish_check reports the failure for
  // it too.
  LedgerPart& part = ledger.parts[*part_ref];
  part.build_failure = std::move(text);
  part.measurement.reset();
  part.overhang_accepted = false;
  start_new_build(ledger, part);
}

void record_measurement(TurnLedger& ledger, const nlohmann::json& answer) {
  auto read = record::read_record<requests::Measured>(answer);
  if (!read) {
    kLedgerLog.warn("assistant: unreadable measure_part answer", {{"error", read.error().text()}});
    // The measurement already stored, if there is one, stays as it is.
    return;
  }
  auto it = ledger.parts.find(read->part_ref);
  if (it == ledger.parts.end()) return;
  it->second.measurement = std::move(*read);
}

// An empty part_ref compares with the last build that named no part. A key with no stored inputs
// is never the same build.
bool same_build(const TurnLedger& ledger, const std::optional<std::string>& part_ref,
                const nlohmann::json& plan, const nlohmann::json& spec) {
  auto it = ledger.build_inputs.find(part_ref);
  if (it == ledger.build_inputs.end()) return false;
  return record::typed_equal(it->second.plan, plan) && record::typed_equal(it->second.spec, spec);
}

void forget_build_inputs(TurnLedger& ledger, const std::string& part_ref) {
  auto it = ledger.build_inputs.find(part_ref);
  if (it == ledger.build_inputs.end()) return;
  const BuildInputs removed = std::move(it->second);
  ledger.build_inputs.erase(it);
  // A new part's inputs were stored twice, so the copy under the empty key goes too, but only
  // while it still equals the removed one. A later new part may have overwritten it, and that
  // entry must stay.
  auto unnamed = ledger.build_inputs.find(std::nullopt);
  if (unnamed != ledger.build_inputs.end() &&
      record::typed_equal(unnamed->second.plan, removed.plan) &&
      record::typed_equal(unnamed->second.spec, removed.spec)) {
    ledger.build_inputs.erase(unnamed);
  }
}

// part_ref is read again after the erase, so it must not refer to the key inside the map.
void forget_part(TurnLedger& ledger, const std::string& part_ref) {
  ledger.parts.erase(part_ref);
  forget_build_inputs(ledger, part_ref);
}

std::optional<std::uint64_t> mark_looked(TurnLedger& ledger, const std::string& part_ref) {
  auto it = ledger.parts.find(part_ref);
  if (it == ledger.parts.end()) return std::nullopt;
  // A part already seen goes back to looked, as the new picture has yet to reach the model.
  it->second.view = PartView::Looked;
  return it->second.build;
}

void mark_pictures_seen(TurnLedger& ledger, const std::vector<SentPicture>& sent) {
  for (const auto& picture : sent) {
    auto it = ledger.parts.find(picture.part_ref);
    if (it == ledger.parts.end()) continue;
    LedgerPart& part = it->second;
    // If a picture of build 5 is sent and the part is rebuilt as 6 and looked at again, the
    // numbers differ and the part stays looked until a picture of 6 is sent.
    if (part.view == PartView::Looked && part.build == picture.build) part.view = PartView::Seen;
  }
}

// The first part that holds the object is the only one updated; an id that belongs to no part
// changes nothing.
void object_edited(TurnLedger& ledger, std::string_view object_id) {
  for (auto& [ref, part] : ledger.parts) {
    bool holds = false;
    for (const auto& id : part.object_ids) holds = holds || id == object_id;
    if (!holds) continue;
    part.measurement.reset();
    part.overhang_accepted = false;
    start_new_build(ledger, part);
    // Matters only for a variant the person has been shown, since the picture they know no longer
    // fits the shape.
    if (part.variant && part.shown) part.changed_since_shown = true;
    return;
  }
}

// An empty result means the part has nothing left to fix. p is the part's ref and t the name of
// the tool the texts tell the model to call.
std::vector<Reason> part_reasons(std::string_view p, const LedgerPart& part, std::string_view t) {
  std::vector<Reason> out;
  if (part.build_failure) {
    out.push_back(
        {fmt::format("part {}: its last build_part failed ({}), so the table may not "
                     "match anything known about it; build the part again, or call "
                     "measure_part with this part_ref if it may have been removed",
                     p, *part.build_failure)});
    // The other checks are skipped, since after a failed build the stored facts may not match the
    // table.
    return out;
  }
  if (!part.unapplied_steps.empty()) {
    out.push_back({fmt::format(
        "part {}: plan steps {} were not applied; fix or drop them and build the part again", p,
        joined(part.unapplied_steps))});
  }
  if (!part.measurement) {
    out.push_back({fmt::format(
        "part {} was not measured after its last build; call measure_part with this part_ref", p)});
  } else {
    const requests::Measured& m = *part.measurement;
    for (const auto& object : m.per_part) {
      if (object.skipped_op_ids.empty()) continue;
      out.push_back({fmt::format(
          "part {}: the engine skipped operations {} on object {}, so the shape does not have "
          "them; edit_operations with the same holes returns the reasons, fix them",
          p, joined(object.skipped_op_ids), object.object_id)});
    }
    if (!m.manifold) {
      out.push_back(
          {fmt::format("part {} is not a closed solid; fix the plan and build the part again", p)});
    }
    // A spec that gives no number of parts means one object.
    const std::uint64_t expected = part.spec_parts.value_or(1);
    if (m.per_part.size() != expected) {
      out.push_back({fmt::format(
          "part {} is {} separate objects, the spec says {}; each real part is its own part "
          "step, so change the plan to match and build the part again",
          p, m.per_part.size(), expected)});
    }
    for (const auto& object : m.per_part) {
      if (object.bodies == 1) continue;
      out.push_back({fmt::format(
          "part {}: object {} has {} bodies instead of one, so a piece is floating or "
          "disconnected; connect it, or make it its own part step, and build the part again",
          p, object.object_id, object.bodies)});
    }
    for (const auto& d : part.dimensions) {
      // 3 stands for no axis: dimensions with other names cannot be compared with the measured box
      // and are passed over.
      std::size_t axis = 3;
      if (d.name == "x_mm") axis = 0;
      if (d.name == "y_mm") axis = 1;
      if (d.name == "z_mm") axis = 2;
      if (axis == 3) continue;
      const double size = m.size_mm[axis];
      // The slack absorbs rounding: 40.1 against 40 ± 0.1 gives a difference slightly above 0.1 in
      // doubles and would otherwise be refused.
      if (std::abs(size - d.value) <= d.tolerance_mm + kDimensionSlack) continue;
      out.push_back({fmt::format(
          "part {} measures {} mm on {}, the spec says {} ± {} mm; correct "
          "the plan and build the part again",
          p, plain_decimal(size), d.name, plain_decimal(d.value), plain_decimal(d.tolerance_mm))});
    }
    if (m.fits_bed == false) {
      out.push_back(
          {fmt::format("part {} does not fit the bed of the current printer; make it "
                       "smaller or turn it, and build the part again",
                       p)});
    }
    // Exactly 40 degrees still passes. This reason alone carries the overhang flag, which lets a
    // supports note waive it.
    if (m.max_overhang_deg > kOverhangLimitDeg && !part.overhang_accepted) {
      out.push_back(
          {fmt::format("part {} has an overhang of {}°, above the limit of {}°; change "
                       "the shape or the orientation, or name the supports in "
                       "supports_note of {}",
                       p, plain_decimal(m.max_overhang_deg), plain_decimal(kOverhangLimitDeg), t),
           true});
    }
  }
  if (part.view == PartView::NotLooked) {
    out.push_back(
        {fmt::format("part {} was not looked at after its last build; call view_part or "
                     "section_part with this part_ref and look at the picture before "
                     "you call {}",
                     p, t)});
  } else if (part.view == PartView::Looked) {
    out.push_back(
        {fmt::format("part {}: you have not seen the picture yet; look at the picture "
                     "first, then call {} in a later reply",
                     p, t)});
  }
  return out;
}

std::string new_part_failure_reason(std::string_view error) {
  return fmt::format(
      "a new part was not built: the last build_part without part_ref failed ({}); call "
      "build_part without part_ref again",
      error);
}

// Collects every part's reasons before answering, so the model can fix them together. An empty
// ledger with no failed new part passes.
std::optional<FinishRefusal> finish_check(TurnLedger& ledger,
                                          const std::optional<std::string>& supports_note) {
  const bool waive = waives_overhang(supports_note);
  std::vector<std::string> failures;
  for (const auto& [ref, part] : ledger.parts) {
    for (auto& reason : part_reasons(ref, part, kFinish)) {
      if (waive && reason.overhang) continue;
      failures.push_back(std::move(reason.text));
    }
  }
  if (ledger.new_part_failure)
    failures.push_back(new_part_failure_reason(*ledger.new_part_failure));
  if (failures.empty()) return std::nullopt;
  // The first refusal only lists the failures, the second adds the warning, and from the third on
  // give_up is set.
  const std::uint64_t n = ++ledger.finish_refusals;
  json answer{{"error", "finish refused"}, {"failures", failures}};
  if (n == 2) {
    answer["note"] =
        "the next refusal ends the turn and marks the part unverified; if you cannot fix this "
        "now, say plainly in the summary what failed";
  }
  return FinishRefusal{std::move(failures), std::move(answer), n >= 3};
}

}  // namespace assistant::turn::ledger
