/*
 * Runs a request record, chosen by name, through a read and a write, and gives back the written
 * JSON or the error text. The templates make one set of functions per record type, kind() packs
 * them with a name into a ProbeKind, and make_kinds() lists and sorts the result. probe_kinds()
 * builds that list once, and find_probe_kind() searches it by halving, so it relies on the sort.
 * The probe functions keep success and failure apart in std::expected; the line functions fold
 * both into one string.
 */
#include "requests/probe.hpp"

#include <algorithm>

#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/adaptive_params.hpp"
#include "requests/ai_params.hpp"
#include "requests/assistant_params.hpp"
#include "requests/bundle_params.hpp"
#include "requests/preset_params.hpp"
#include "requests/print_params.hpp"
#include "requests/printer_params.hpp"

namespace requests {
namespace {

// Writing can fail even when the record itself is sound, for example on a path that is not valid
// UTF-8, so its error is passed on like a reading error. The compact form sorts the keys, so the
// order and spacing of the input do not show in the result.
template <class T>
std::expected<std::string, std::string> write_back(const T& record) {
  auto written = record::write_value(record);
  if (!written) return std::unexpected(written.error().text());
  return record::to_compact(*written);
}

template <class T>
std::expected<std::string, std::string> probe_value(std::string_view text) {
  // The text is parsed whole before any member is looked at, so broken JSON is reported ahead of a
  // wrong member. The tree is not needed after the read, hence the move.
  auto value = record::parse(text);
  if (!value) return std::unexpected(value.error().text());
  auto read = record::from_value<T>(std::move(*value));
  if (!read) return std::unexpected(read.error().text());
  return write_back(*read);
}

// Builds no value tree here: the record library gets the text itself. Run beside probe_value on
// the same input, it shows whether both ways of reading a record agree.
template <class T>
std::expected<std::string, std::string> probe_text(std::string_view text) {
  auto read = record::from_text<T>(text);
  if (!read) return std::unexpected(read.error().text());
  return write_back(*read);
}

// Success and failure come back as the same kind of string with nothing to mark which it is; a
// caller that must know uses ProbeKind::run.
template <class T>
std::string line_text(std::string_view text) {
  auto r = probe_text<T>(text);
  return r ? *r : r.error();
}

template <class T>
std::string line_value(std::string_view text) {
  auto r = probe_value<T>(text);
  return r ? *r : r.error();
}

// name is a view and not a copy, so its characters have to outlive the table; the string literals
// in make_kinds do. Taking the three addresses also makes the compiler generate the functions for
// T.
template <class T>
ProbeKind kind(std::string_view name) {
  return ProbeKind{name, &probe_value<T>, &line_text<T>, &line_value<T>};
}

// Presets are read with their values normalised, as the store reads them.
std::expected<std::string, std::string> probe_preset_value(std::string_view text) {
  auto value = record::parse(text);
  if (!value) return std::unexpected(value.error().text());
  // Stands in for record::from_value, which would show the preset without the normalising.
  auto read = read_preset_value(std::move(*value));
  if (!read) return std::unexpected(read.error().text());
  return write_back(*read);
}

std::string line_preset_value(std::string_view text) {
  auto r = probe_preset_value(text);
  return r ? *r : r.error();
}

// There are two places to fail, the read and the write back, and both end as plain error text.
std::string line_preset_text(std::string_view text) {
  auto read = read_preset_text(text);
  if (!read) return read.error().text();
  auto r = write_back(*read);
  return r ? *r : r.error();
}

std::vector<ProbeKind> make_kinds() {
  // A record can be found by name only if it is listed here. Preset, CoSigner and IndexMeta are
  // spelled out because their run function is not probe_value. RecordingDownloadParams is an alias
  // of EvidenceExportParams, so those two entries hold the same functions under different names.
  std::vector<ProbeKind> kinds{
      // printer
      kind<PrinterAddParams>("PrinterAddParams"),
      kind<PrinterAddressParams>("PrinterAddressParams"),
      kind<PrinterUpdateParams>("PrinterUpdateParams"),
      kind<PrinterRemoveParams>("PrinterRemoveParams"),
      kind<PrinterIdParams>("PrinterIdParams"),
      kind<PrinterIdParam>("PrinterIdParam"),
      kind<PrinterSetCameraParams>("PrinterSetCameraParams"),
      kind<PrinterConnectParams>("PrinterConnectParams"),
      kind<ProbeParams>("ProbeParams"),
      kind<UrlParams>("UrlParams"),
      kind<ScanIdParams>("ScanIdParams"),
      kind<PassportParams>("PassportParams"),
      kind<SetToolHotendParams>("SetToolHotendParams"),
      kind<PrinterTool>("PrinterTool"),
      kind<PrinterToolheads>("PrinterToolheads"),
      kind<OptInLevelParams>("OptInLevelParams"),
      kind<LanguageParams>("LanguageParams"),
      kind<OpenUrl>("OpenUrl"),
      kind<EnabledParams>("EnabledParams"),
      // print
      kind<VexmoorBinding>("VexmoorBinding"),
      kind<Snapshot>("Snapshot"),
      kind<PrintSubmitParams>("PrintSubmitParams"),
      kind<PrintListParams>("PrintListParams"),
      kind<PrintJobIdParams>("PrintJobIdParams"),
      kind<ConfirmParams>("ConfirmParams"),
      kind<EvidenceExportParams>("EvidenceExportParams"),
      kind<RecordingDownloadParams>("RecordingDownloadParams"),
      kind<Review>("Review"),
      kind<TolerantFlag>("TolerantFlag"),
      // AI, chat, feedback
      kind<AiProfileSuggestParams>("AiProfileSuggestParams"),
      kind<AiGeometrySuggestParams>("AiGeometrySuggestParams"),
      kind<AiGeometryChatParams>("AiGeometryChatParams"),
      kind<AiVerifyPartParams>("AiVerifyPartParams"),
      kind<AiOutcomeParams>("AiOutcomeParams"),
      kind<ChatSaveParams>("ChatSaveParams"),
      kind<ChatIdParams>("ChatIdParams"),
      kind<FeedbackSubmitParams>("FeedbackSubmitParams"),
      // presets and settings
      ProbeKind{"Preset", &probe_preset_value, &line_preset_text, &line_preset_value},
      kind<SourcePackageRef>("SourcePackageRef"),
      kind<Write>("Write"),
      kind<BatchWrite>("BatchWrite"),
      kind<EventsParams>("EventsParams"),
      kind<TimelineParams>("TimelineParams"),
      // adaptive rules
      kind<AdaptiveRule>("AdaptiveRule"),
      kind<AdaptiveTrigger>("AdaptiveTrigger"),
      kind<AdaptiveAction>("AdaptiveAction"),
      kind<AdaptiveRuleParams>("AdaptiveRuleParams"),
      kind<AdaptiveRuleIdParams>("AdaptiveRuleIdParams"),
      kind<ManualEventParams>("ManualEventParams"),
      // assistant and window
      kind<SendParams>("SendParams"),
      kind<SendContext>("SendContext"),
      kind<Attachment>("Attachment"),
      kind<ToolResultParams>("ToolResultParams"),
      kind<CancelParams>("CancelParams"),
      kind<PlacePartsArgs>("PlacePartsArgs"),
      kind<PartRequest>("PartRequest"),
      kind<DescribeSettingsArgs>("DescribeSettingsArgs"),
      kind<ListPresetsArgs>("ListPresetsArgs"),
      kind<SetSettingsArgs>("SetSettingsArgs"),
      kind<SetObjectSettingsArgs>("SetObjectSettingsArgs"),
      kind<ProposedChange>("ProposedChange"),
      kind<AskUserArgs>("AskUserArgs"),
      kind<ShowVariantsArgs>("ShowVariantsArgs"),
      kind<FinishArgs>("FinishArgs"),
      kind<AddedFeature>("AddedFeature"),
      kind<Imported>("Imported"),
      kind<ImportedObject>("ImportedObject"),
      kind<FailedPart>("FailedPart"),
      kind<Placed>("Placed"),
      kind<PlacedObject>("PlacedObject"),
      kind<BuildAnswer>("BuildAnswer"),
      kind<StepIssue>("StepIssue"),
      kind<Measured>("Measured"),
      kind<MeasuredObject>("MeasuredObject"),
      kind<WindowAnswer>("WindowAnswer"),
      kind<WindowRejected>("WindowRejected"),
      kind<Spec>("Spec"),
      kind<Dimension>("Dimension"),
      // bundles
      kind<KeysPayload>("KeysPayload"),
      kind<KeyRef>("KeyRef"),
      kind<IndexPayload>("IndexPayload"),
      kind<IndexVendor>("IndexVendor"),
      ProbeKind{"CoSigner", &probe_text<CoSigner>, &line_text<CoSigner>, &line_value<CoSigner>},
      ProbeKind{"IndexMeta", &probe_text<IndexMeta>, &line_text<IndexMeta>, &line_value<IndexMeta>},
      kind<ApplyInputs>("ApplyInputs"),
      kind<SnapshotManifest>("SnapshotManifest"),
      kind<BundleSnapshot>("BundleSnapshot"),
  };
  // The groups above are not in name order, and the binary search needs them to be. Names compare
  // byte by byte, capitals before small letters: PrinterAddParams comes before
  // PrinterAddressParams because P sorts below r. The comparison in find_probe_kind has to follow
  // the same order.
  std::sort(kinds.begin(), kinds.end(),
            [](const ProbeKind& a, const ProbeKind& b) { return a.name < b.name; });
  return kinds;
}

}  // namespace

const std::vector<ProbeKind>& probe_kinds() {
  // Built on the first call and not changed afterwards, so pointers into it stay valid until the
  // program ends.
  static const std::vector<ProbeKind> kinds = make_kinds();
  return kinds;
}

const ProbeKind* find_probe_kind(std::string_view name) {
  const auto& kinds = probe_kinds();
  auto it = std::lower_bound(kinds.begin(), kinds.end(), name,
                             [](const ProbeKind& k, std::string_view n) { return k.name < n; });
  // lower_bound gives the first name that is not below the wanted one, which may be another name:
  // "Printer" lands on PrinterAddParams. A name beyond the last entry gives end(), which must be
  // ruled out before it is dereferenced. Both cases return nullptr.
  return it != kinds.end() && it->name == name ? &*it : nullptr;
}

}  // namespace requests
