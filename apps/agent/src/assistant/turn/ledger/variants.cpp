/*
 * Gathers the parts of one variant group from the ledger, checks that the group can be offered as
 * a choice, and turns it into items for the person. A group with nothing waiting or with a lone
 * member is refused at once; name clashes, the reasons of the parts and a failed new part are
 * collected into one refusal. Refusals raise ledger.show_refusals, and a success sets it back to
 * zero. Parts are changed only after all checks have passed, so a refused group stays as it was.
 */
#include "assistant/turn/ledger/variants.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "assistant/turn/ledger.hpp"
#include "base/utf8.hpp"

namespace assistant::turn::ledger::variants {

namespace {

using json = nlohmann::json;

// The root locale keeps the result independent of the machine's language settings, and ICU lowers
// letters outside ASCII as well.
std::string lowered_name(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Both pointers lead into ledger.parts, so a Member is valid only while its entry stays there. The
// part is not const because a shown group is written back through it.
struct Member {
  const std::string* part_ref;
  LedgerPart* part;
};

// Groups of two or more members whose names match once lower-cased, each listed as
// "Name" (part_ref), ordered by their first member.
std::vector<std::string> same_name_failures(const std::vector<Member>& members) {
  std::vector<std::string> lowered;
  lowered.reserve(members.size());
  // Reads the variant without a test, so the members passed in must all have one.
  for (const auto& m : members) lowered.push_back(lowered_name(m.part->variant->name));
  std::vector<bool> taken(members.size(), false);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // For Round, Square, round the first pass takes 0 and 2 together; skipping 2 here keeps it
    // from being looked at again as the start of its own set.
    if (taken[i]) continue;
    std::vector<std::size_t> set{i};
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (!taken[j] && lowered[j] == lowered[i]) set.push_back(j);
    }
    if (set.size() < 2) continue;
    std::string listed;
    for (std::size_t k : set) {
      taken[k] = true;
      if (!listed.empty()) listed += ", ";
      listed += fmt::format("\"{}\" ({})", members[k].part->variant->name, *members[k].part_ref);
    }
    out.push_back(fmt::format(
        "variants share the same name: {}; the person's choice comes back as the name, so give "
        "each variant its own: rebuild one with its part_ref and a variant that has a new name "
        "(variant.name)",
        listed));
  }
  return out;
}

json show_refusal(TurnLedger& ledger, std::vector<std::string> failures) {
  // Raised before it is read: the first refusal after a reset has n = 1 and no note, the second
  // gets the note with the ways out.
  const std::uint64_t n = ++ledger.show_refusals;
  json answer{{"error", "show_variants refused"}, {"failures", std::move(failures)}};
  if (n >= 2) {
    answer["note"] =
        "show_variants was refused again: fix the variants named above and call it again; or "
        "build the variants anew under another variant.group (the earlier group leaves the bed); "
        "or call finish with an honest summary of what could not be done";
  }
  return answer;
}

}  // namespace

core::VariantItem variant_item(const std::string& part_ref, const LedgerPart& part) {
  core::VariantItem item;
  item.part_ref = part_ref;
  if (part.variant) {
    item.name = part.variant->name;
    item.idea = part.variant->idea;
  }
  if (part.measurement) item.max_overhang_deg = part.measurement->max_overhang_deg;
  return item;
}

std::expected<std::vector<core::VariantItem>, nlohmann::json> variants_check(
    TurnLedger& ledger, std::string_view group, const std::optional<std::string>& supports_note) {
  const std::string g(base::trim_white_space(group));
  const bool waive = waives_overhang(supports_note);
  std::vector<Member> members;
  bool waiting = false;
  for (auto& [ref, part] : ledger.parts) {
    if (!part.variant || part.variant->group != g) continue;
    members.push_back({&ref, &part});
    // One new or changed member makes the whole group wait. Members already shown are collected
    // too, so a rebuilt variant is offered beside the unchanged ones.
    waiting = waiting || !part.shown || part.changed_since_shown;
  }
  if (!waiting) {
    std::string failure;
    if (!members.empty()) {
      failure = fmt::format(
          "group \"{}\" is already on the bed for the person to choose from; to change a form, "
          "rebuild it by its part_ref and call show_variants again, or call finish and say what "
          "changed",
          g);
    } else {
      // The set lists a group once, in sorted order, however many of its variants wait.
      std::set<std::string> groups;
      for (const auto& [ref, part] : ledger.parts) {
        if (part.variant && (!part.shown || part.changed_since_shown)) {
          groups.insert(part.variant->group);
        }
      }
      if (!groups.empty()) {
        std::string listed;
        for (const auto& name : groups) {
          if (!listed.empty()) listed += ", ";
          listed += name;
        }
        failure = fmt::format(
            "no variants of group \"{}\" are waiting to be shown; groups with variants waiting: {}",
            g, listed);
      } else {
        failure = fmt::format(
            "no variants of group \"{}\" are waiting to be shown; build them first: build_part "
            "with variant (group, name, idea) for each",
            g);
      }
    }
    return std::unexpected(show_refusal(ledger, {std::move(failure)}));
  }
  if (members.size() == 1) {
    return std::unexpected(show_refusal(
        ledger, {fmt::format("group \"{}\" has {} variant(s) waiting; show_variants needs at "
                             "least two to choose from: build more with build_part and the same "
                             "variant.group",
                             g, 1)}));
  }
  // The items and the failures follow variant_seq, not the order in which ledger.parts is walked.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return a.part->variant_seq < b.part->variant_seq;
  });
  std::vector<std::string> failures = same_name_failures(members);
  for (const auto& m : members) {
    for (auto& reason : part_reasons(*m.part_ref, *m.part, kShowVariants)) {
      // The supports note lifts overhang reasons alone; any other reason still refuses the group.
      if (waive && reason.overhang) continue;
      failures.push_back(std::move(reason.text));
    }
  }
  // This failure belongs to no group, so it holds back whichever group is asked for.
  if (ledger.new_part_failure)
    failures.push_back(new_part_failure_reason(*ledger.new_part_failure));
  if (!failures.empty()) return std::unexpected(show_refusal(ledger, std::move(failures)));

  std::vector<core::VariantItem> items;
  for (auto& m : members) {
    items.push_back(variant_item(*m.part_ref, *m.part));
    // Must run before the two flags below are set: the note is accepted for new or changed
    // members, while one shown earlier keeps its overhang_accepted as it was.
    if (waive && (!m.part->shown || m.part->changed_since_shown)) m.part->overhang_accepted = true;
    m.part->shown = true;
    m.part->changed_since_shown = false;
  }
  ledger.show_refusals = 0;
  return items;
}

}  // namespace assistant::turn::ledger::variants
