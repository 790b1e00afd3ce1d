#pragma once
// ProfileError: the one failure of the profile code (store, values, event log, migration). Each
// kind has fixed fields folded into its text and a fixed RPC code; the text never ends with a
// period or a newline.
//
// Returned in std::expected; where it must travel through code that throws, it is thrown as a
// ProfileFailure, a base::CodedError, so the RPC layer answers with the kind's own code and text
// even under added context messages.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "record/enums.hpp"
#include "record/uuid.hpp"

namespace profile {

class ProfileError {
 public:
  enum class Kind : std::uint8_t {
    InheritanceCycle,
    InheritanceTooDeep,
    PresetNotFound,
    PresetDeleted,
    InvalidScope,
    InvalidKey,
    InvalidValue,
    OutOfRange,
    EnumViolation,
    WrongType,
    InvalidFilename,
    PathTraversal,
    SchemaVersionMismatch,
    HmacChainBroken,
    Io,
    Json,
    Sqlite,
    Uuid,
    IndexInconsistent,
    MigrationMissing,
    CalibrationNotApplicable,
    FeatureDisabled,
    UnsupportedExtruderCount,
    UnsupportedSpoolCount,
    AmbiguousFilamentSwap,
    SpoolNotInSet,
    PresetNotForMachine,
    SpoolHeadOutOfRange,
    HeadWithoutSpool,
    PrintHeadOutOfRange,
    SlotIndexRequired,
    PresetActive,
    PresetHasHeirs,
    SchemaMigrationFailed,
    SlotsCountMismatch,
    Locked,
    PhysicalOnlyKey,
    SlotIndexOutOfRange,
    TooManySupportRoles,
    AutoRoleNotAllowedInMulti,
    ActivePresetUnsetForSlot,
    ImportRejected,
    EventNotFound,
    ValueChanged,
    NotRevertible,
    InvalidOrigin,
    Other,
  };
  static constexpr std::size_t kKindCount = 47;

  static ProfileError inheritance_cycle(const record::Uuid& id);
  static ProfileError inheritance_too_deep(std::uint64_t limit, const record::Uuid& id);
  static ProfileError preset_not_found(const record::Uuid& id);
  static ProfileError preset_deleted(const record::Uuid& id);
  static ProfileError invalid_scope(std::string_view text);
  static ProfileError invalid_key(std::string_view key);
  static ProfileError invalid_value(std::string_view key, std::string_view detail);
  static ProfileError out_of_range(std::string_view key, double min, double max,
                                   std::string_view actual);
  static ProfileError enum_violation(std::string_view key, std::string_view actual,
                                     const std::vector<std::string>& allowed);
  static ProfileError wrong_type(std::string_view key, std::string_view expected,
                                 std::string_view got);
  static ProfileError invalid_filename(std::string_view name);
  static ProfileError path_traversal(std::string_view path);
  static ProfileError schema_version_mismatch(std::uint32_t file, std::uint32_t loader);
  static ProfileError hmac_chain_broken(std::string_view row);
  // The wrapped failure's own text follows the kind's prefix.
  static ProfileError io(std::string_view detail);
  static ProfileError json(std::string_view detail);
  static ProfileError sqlite(std::string_view detail);
  static ProfileError uuid(std::string_view detail);
  static ProfileError index_inconsistent(std::string_view detail);
  static ProfileError migration_missing(std::uint32_t from, std::uint32_t to);
  static ProfileError calibration_not_applicable(std::string_view key);
  static ProfileError feature_disabled(std::string_view feature);
  static ProfileError unsupported_extruder_count(std::uint32_t count);
  static ProfileError unsupported_spool_count(std::uint32_t count);
  static ProfileError ambiguous_filament_swap(std::uint32_t count);
  static ProfileError spool_not_in_set(std::uint32_t spool_idx);
  static ProfileError preset_not_for_machine(std::string_view name, std::string_view model);
  static ProfileError spool_head_out_of_range(std::uint32_t spool_idx, std::uint32_t head_idx);
  static ProfileError head_without_spool(std::uint32_t head_idx);
  static ProfileError print_head_out_of_range(std::uint32_t head, std::uint32_t extruder_count);
  static ProfileError slot_index_required(std::string_view scope, std::uint32_t extruder_count);
  static ProfileError preset_active(const record::Uuid& id);
  static ProfileError preset_has_heirs(const record::Uuid& id,
                                       const std::vector<std::string>& heirs);
  static ProfileError schema_migration_failed(std::string_view reason);
  static ProfileError slots_count_mismatch(std::uint64_t expected, std::uint64_t got);
  static ProfileError locked(std::string_view key, record::LockLevel level, std::string_view hint);
  static ProfileError physical_only_key(std::string_view key);
  static ProfileError slot_index_out_of_range(std::uint32_t slot_idx, std::uint32_t extruder_count);
  static ProfileError too_many_support_roles();
  static ProfileError auto_role_not_allowed_in_multi();
  static ProfileError active_preset_unset_for_slot(std::uint32_t slot_idx, std::string_view kind);
  static ProfileError import_rejected(std::string_view text);
  static ProfileError event_not_found(std::string_view id);
  static ProfileError value_changed(std::string_view key, std::string_view expected,
                                    std::string_view actual);
  static ProfileError not_revertible(std::string_view event_id, std::string_view reason);
  static ProfileError invalid_origin(std::string_view origin);
  static ProfileError other(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int rpc_code() const;

  bool operator==(const ProfileError&) const = default;

 private:
  ProfileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The RPC code of a kind: the code table by the kind's number, -32603 for Other.
int rpc_code_of(ProfileError::Kind kind);

// A ProfileError thrown through code that reports failures as exceptions.
class ProfileFailure : public base::CodedError {
 public:
  explicit ProfileFailure(ProfileError error) : error_(std::move(error)) {}
  const ProfileError& error() const noexcept { return error_; }
  int rpc_code() const noexcept override { return error_.rpc_code(); }
  const char* what() const noexcept override { return error_.text().c_str(); }

 private:
  ProfileError error_;
};

[[noreturn]] void throw_profile_error(ProfileError error);

// The value of an expected, or the error thrown as a ProfileFailure.
template <class T>
T value_or_throw(std::expected<T, ProfileError> r) {
  if (!r) throw_profile_error(std::move(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// "[\"a\", \"b\"]": each item quoted, with ", " between them.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace profile
