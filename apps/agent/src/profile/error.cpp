/*
 * Turns profile failures into a kind, a readable text and an RPC code. The factories only format:
 * none of them checks the condition it reports, so the caller must already have found the failure.
 * The text is built at once, while the code is looked up from the kind when someone asks for it. A
 * finished error is either returned as a value or handed to throw_profile_error, which carries the
 * same object on as an exception.
 */
#include "profile/error.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "record/enums.hpp"
#include "record/number.hpp"

namespace profile {
namespace error_detail {

using K = ProfileError::Kind;

// Indexed by the number of the Kind, so this table and the enum must keep the same order: a kind
// inserted in the middle without its code here shifts the codes of the kinds after it. Locked is
// number 35, the sixth entry of the 30-39 row, which gives -32017. Kinds may share a code, as 6 to
// 9 share -32003, so a client can't always get the kind back from the code. Other, number 46, lies
// one past the end and takes the fallback in rpc_code_of.
constexpr std::array<int, 46> kCodes = {
    -32008, -32009, -32006, -32007, -32001, -32002, -32003, -32003, -32003, -32003,  // 0-9
    -32603, -32603, -32603, -32603, -32603, -32603, -32603, -32603, -32603, -32603,  // 10-19
    -32023, -32025, -32021, -32029, -32050, -32051, -32052, -32030, -32031, -32033,  // 20-29
    -32019, -32005, -32036, -32024, -32022, -32017, -32018, -32020, -32026, -32027,  // 30-39
    -32028, -32035, -32040, -32041, -32042, -32602,                                  // 40-45
};

// An id goes in whole and doesn't pass through q: its text has a fixed form of hex digits and
// hyphens, in lower case even when it was parsed from upper case.
std::string u(const record::Uuid& id) { return id.to_string(); }

// A text the caller gave (a key, a value, a name): what an error quotes of it.
std::string q(std::string_view text) { return base::excerpt(text); }

// Appends s byte by byte, escaped so that a quote, backslash or control character in it can't end
// the quoted item or break the line. What out already holds is left alone, and the surrounding
// quotes are the caller's part.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    // char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass the < 0x20
    // test below. As unsigned it is 195 and is copied unchanged.
    auto uc = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (uc < 0x20 || uc == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", uc);
    } else {
      out += c;
    }
  }
}

}  // namespace error_detail

// An empty list gives [] and an empty item gives a bare pair of quotes. The items a and b"q come
// out as ["a", "b\"q"], so a comma or quote inside an item can't be taken for the end of it.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    error_detail::append_escaped(out, items[i]);
    out += '"';
  }
  out += ']';
  return out;
}

// The bounds test catches Other, whose number equals the table's size, and also a number outside
// the enum that was cast to Kind. Both get -32603 instead of a read past the end.
int rpc_code_of(ProfileError::Kind kind) {
  auto n = static_cast<std::size_t>(kind);
  return n < error_detail::kCodes.size() ? error_detail::kCodes[n] : -32603;
}

// Derived from the kind on each call and not stored, so errors that compare equal also have equal
// codes.
int ProfileError::rpc_code() const { return rpc_code_of(kind_); }

// Moves the error into the exception, so whoever catches it finds kind and text unchanged.
// value_or_throw relies on this never returning: its next step dereferences the expected.
void throw_profile_error(ProfileError error) { throw ProfileFailure(std::move(error)); }

// The braces call the private constructor, which outside code can't reach, so a kind and its text
// are paired only in these factories. The kind named here also decides the code: number 0 gives
// -32008.
ProfileError ProfileError::inheritance_cycle(const record::Uuid& id) {
  return {error_detail::K::InheritanceCycle,
          "inheritance cycle detected starting at " + error_detail::u(id)};
}
// limit is the depth allowed, not the depth reached: 8 prints as (>8). id is the preset the chain
// starts at, not the one where the limit was passed.
ProfileError ProfileError::inheritance_too_deep(std::uint64_t limit, const record::Uuid& id) {
  return {
      error_detail::K::InheritanceTooDeep,
      fmt::format("inheritance chain too deep (>{}) starting at {}", limit, error_detail::u(id))};
}
ProfileError ProfileError::preset_not_found(const record::Uuid& id) {
  return {error_detail::K::PresetNotFound, "preset not found: " + error_detail::u(id)};
}
// Has its own kind and code, so a client can tell a soft-deleted preset (-32007) from one that
// wasn't found (-32006).
ProfileError ProfileError::preset_deleted(const record::Uuid& id) {
  return {error_detail::K::PresetDeleted, "preset is soft-deleted: " + error_detail::u(id)};
}
ProfileError ProfileError::invalid_scope(std::string_view text) {
  return {error_detail::K::InvalidScope,
          fmt::format("invalid scope for operation: {}", error_detail::q(text))};
}
ProfileError ProfileError::invalid_key(std::string_view key) {
  return {error_detail::K::InvalidKey,
          fmt::format("invalid setting key: {}", error_detail::q(key))};
}
// key goes through q, but detail is inserted as given, so it must already be fit to show.
ProfileError ProfileError::invalid_value(std::string_view key, std::string_view detail) {
  return {error_detail::K::InvalidValue,
          fmt::format("invalid setting value for key {}: {}", error_detail::q(key), detail)};
}
// The bounds are numbers and go through plain_double, which prints 2.0 as 2. actual is text, so
// the message quotes the value as it was given and not a number parsed from it. Bounds 0.05 and
// 0.6 with actual 0.8 end in "[0.05..0.6], got 0.8".
ProfileError ProfileError::out_of_range(std::string_view key, double min, double max,
                                        std::string_view actual) {
  return {
      error_detail::K::OutOfRange,
      fmt::format("setting {} is out of range [{}..{}], got {}", error_detail::q(key),
                  record::plain_double(min), record::plain_double(max), error_detail::q(actual))};
}
// The allowed values are listed in the vector's order, each one quoted and escaped, while the
// rejected value goes through q without quotes.
ProfileError ProfileError::enum_violation(std::string_view key, std::string_view actual,
                                          const std::vector<std::string>& allowed) {
  return {error_detail::K::EnumViolation,
          fmt::format("setting {} is not in allowed enum values {}, got {}", error_detail::q(key),
                      quoted_list(allowed), error_detail::q(actual))};
}
ProfileError ProfileError::wrong_type(std::string_view key, std::string_view expected,
                                      std::string_view got) {
  return {error_detail::K::WrongType,
          fmt::format("setting {} expected {}, got {}", error_detail::q(key), expected,
                      error_detail::q(got))};
}
ProfileError ProfileError::invalid_filename(std::string_view name) {
  return {error_detail::K::InvalidFilename,
          fmt::format("filename not allowed: {}", error_detail::q(name))};
}
ProfileError ProfileError::path_traversal(std::string_view path) {
  return {error_detail::K::PathTraversal,
          fmt::format("path traversal attempt: {}", error_detail::q(path))};
}
// Both versions have the same type, so swapped arguments would compile and report the reverse.
// File 3 and loader 2 give "file is v3, loader supports v2".
ProfileError ProfileError::schema_version_mismatch(std::uint32_t file, std::uint32_t loader) {
  return {error_detail::K::SchemaVersionMismatch,
          fmt::format("schema version mismatch: file is v{}, loader supports v{}", file, loader)};
}
ProfileError ProfileError::hmac_chain_broken(std::string_view row) {
  return {error_detail::K::HmacChainBroken, fmt::format("HMAC chain broken at row {}", row)};
}
// This factory and json, sqlite and uuid after it differ only in kind and prefix. They share
// -32603, so a client learns the cause from the text alone.
ProfileError ProfileError::io(std::string_view detail) {
  return {error_detail::K::Io, fmt::format("io error: {}", detail)};
}
ProfileError ProfileError::json(std::string_view detail) {
  return {error_detail::K::Json, fmt::format("json error: {}", detail)};
}
ProfileError ProfileError::sqlite(std::string_view detail) {
  return {error_detail::K::Sqlite, fmt::format("sqlite error: {}", detail)};
}
ProfileError ProfileError::uuid(std::string_view detail) {
  return {error_detail::K::Uuid, fmt::format("uuid error: {}", detail)};
}
ProfileError ProfileError::index_inconsistent(std::string_view detail) {
  return {error_detail::K::IndexInconsistent, fmt::format("vendor index inconsistent: {}", detail)};
}
// The order is the direction of the migration: 2 and 3 print as v2 -> v3.
ProfileError ProfileError::migration_missing(std::uint32_t from, std::uint32_t to) {
  return {error_detail::K::MigrationMissing,
          fmt::format("no migration registered: v{} -> v{}", from, to)};
}
ProfileError ProfileError::calibration_not_applicable(std::string_view key) {
  return {error_detail::K::CalibrationNotApplicable,
          fmt::format("calibration not applicable to key {}", error_detail::q(key))};
}
ProfileError ProfileError::feature_disabled(std::string_view feature) {
  return {error_detail::K::FeatureDisabled, fmt::format("feature disabled: {}", feature)};
}
// The allowed counts are part of the literal text, here and in unsupported_spool_count, and not
// tied to a constant. Whoever changes the accepted counts must change these texts and their test
// as well.
ProfileError ProfileError::unsupported_extruder_count(std::uint32_t count) {
  return {error_detail::K::UnsupportedExtruderCount,
          fmt::format("unsupported extruder_count {}; allowed: 1, 2", count)};
}
ProfileError ProfileError::unsupported_spool_count(std::uint32_t count) {
  return {error_detail::K::UnsupportedSpoolCount,
          fmt::format("unsupported spool_count {}; allowed: 1..16", count)};
}
ProfileError ProfileError::ambiguous_filament_swap(std::uint32_t count) {
  return {error_detail::K::AmbiguousFilamentSwap,
          fmt::format("the active set has {} spools: name the one to swap with filament_spool_idx",
                      count)};
}
ProfileError ProfileError::spool_not_in_set(std::uint32_t spool_idx) {
  return {error_detail::K::SpoolNotInSet, fmt::format("spool {} is not in the set", spool_idx)};
}
ProfileError ProfileError::preset_not_for_machine(std::string_view name, std::string_view model) {
  return {error_detail::K::PresetNotForMachine,
          fmt::format("preset \"{}\" is not meant for printer model {}", error_detail::q(name),
                      error_detail::q(model))};
}
ProfileError ProfileError::spool_head_out_of_range(std::uint32_t spool_idx,
                                                   std::uint32_t head_idx) {
  return {error_detail::K::SpoolHeadOutOfRange,
          fmt::format("spool {} references head_idx {} which does not exist", spool_idx, head_idx)};
}
ProfileError ProfileError::head_without_spool(std::uint32_t head_idx) {
  return {error_detail::K::HeadWithoutSpool,
          fmt::format("head {} has no spool feeding it", head_idx)};
}
// One text serves two cases: a set with fewer than two heads, and a head number the set doesn't
// have. The printed extruder_count tells them apart, since 1 means the first case.
ProfileError ProfileError::print_head_out_of_range(std::uint32_t head,
                                                   std::uint32_t extruder_count) {
  return {error_detail::K::PrintHeadOutOfRange,
          fmt::format("print_head {} is not a head of this set: single-head mode needs two heads "
                      "or more and an existing head (extruder_count={})",
                      head, extruder_count)};
}
ProfileError ProfileError::slot_index_required(std::string_view scope,
                                               std::uint32_t extruder_count) {
  return {
      error_detail::K::SlotIndexRequired,
      fmt::format("slot_idx required for scope {} when extruder_count={}", scope, extruder_count)};
}
ProfileError ProfileError::preset_active(const record::Uuid& id) {
  return {error_detail::K::PresetActive,
          "preset is currently active and cannot be deleted: " + error_detail::u(id)};
}
// heirs holds the labels the caller gathered, printed in their order. An empty vector is accepted
// and prints as [].
ProfileError ProfileError::preset_has_heirs(const record::Uuid& id,
                                            const std::vector<std::string>& heirs) {
  return {error_detail::K::PresetHasHeirs,
          fmt::format("preset {} has live heirs and cannot be deleted without detaching them: {}",
                      error_detail::u(id), quoted_list(heirs))};
}
ProfileError ProfileError::schema_migration_failed(std::string_view reason) {
  return {error_detail::K::SchemaMigrationFailed,
          fmt::format("schema migration failed: {}", reason)};
}
ProfileError ProfileError::slots_count_mismatch(std::uint64_t expected, std::uint64_t got) {
  return {error_detail::K::SlotsCountMismatch,
          fmt::format("slots count mismatch: expected {}, got {}", expected, got)};
}
// The level is printed by name, for example FullyLocked, and hint closes the message exactly as
// given.
ProfileError ProfileError::locked(std::string_view key, record::LockLevel level,
                                  std::string_view hint) {
  return {error_detail::K::Locked,
          fmt::format("setting '{}' is locked at level {}: {}", error_detail::q(key),
                      record::enum_text(level), hint)};
}
ProfileError ProfileError::physical_only_key(std::string_view key) {
  return {error_detail::K::PhysicalOnlyKey,
          fmt::format("setting '{}' is physical_only and cannot be set via user RPC",
                      error_detail::q(key))};
}
ProfileError ProfileError::slot_index_out_of_range(std::uint32_t slot_idx,
                                                   std::uint32_t extruder_count) {
  return {
      error_detail::K::SlotIndexOutOfRange,
      fmt::format("slot_idx {} is out of range for extruder_count={}", slot_idx, extruder_count)};
}
// Nothing varies in this text, so it is a plain literal and needs no formatting.
ProfileError ProfileError::too_many_support_roles() {
  return {error_detail::K::TooManySupportRoles,
          "at most one extruder slot may have role 'support'"};
}
ProfileError ProfileError::auto_role_not_allowed_in_multi() {
  return {error_detail::K::AutoRoleNotAllowedInMulti,
          "role 'auto' is not allowed when extruder_count > 1"};
}
ProfileError ProfileError::active_preset_unset_for_slot(std::uint32_t slot_idx,
                                                        std::string_view kind) {
  return {error_detail::K::ActivePresetUnsetForSlot,
          fmt::format("active preset unset for slot {} (kind={})", slot_idx, kind)};
}
ProfileError ProfileError::import_rejected(std::string_view text) {
  return {error_detail::K::ImportRejected, fmt::format("cannot import profile: {}", text)};
}
ProfileError ProfileError::event_not_found(std::string_view id) {
  return {error_detail::K::EventNotFound,
          fmt::format("journal event not found: {}", error_detail::q(id))};
}
// expected is the value the caller counted on and actual the one found. They aren't compared here,
// and swapping them would compile.
ProfileError ProfileError::value_changed(std::string_view key, std::string_view expected,
                                         std::string_view actual) {
  return {error_detail::K::ValueChanged,
          fmt::format("value of {} changed: expected {}, found {}", error_detail::q(key),
                      error_detail::q(expected), error_detail::q(actual))};
}
ProfileError ProfileError::not_revertible(std::string_view event_id, std::string_view reason) {
  return {error_detail::K::NotRevertible,
          fmt::format("event {} cannot be reverted: {}", error_detail::q(event_id), reason)};
}
// Doubled braces print as single ones, so the text shows {1,64}; single braces would be read by
// fmt as a replacement field. This is the one kind with -32602, the JSON-RPC code for invalid
// parameters.
ProfileError ProfileError::invalid_origin(std::string_view origin) {
  return {
      error_detail::K::InvalidOrigin,
      fmt::format("invalid origin '{}': expected advice:<rule> with a rule of [a-z0-9_.]{{1,64}}",
                  error_detail::q(origin))};
}
// For failures that fit no other kind; the text has to carry the whole cause.
ProfileError ProfileError::other(std::string_view text) {
  return {error_detail::K::Other, fmt::format("other: {}", text)};
}

}  // namespace profile
