/*
 * Describes the JSON form of the AI, chat and feedback parameters, and builds the feedback report
 * from what the interface submitted plus what the agent adds. The shapes are tables built once on
 * first use and returned by reference. Feedback passes through two of them: the submitted form is
 * read with one, `make_feedback_report` moves its parts into a report, and that report has its own
 * shape with partly different field names.
 */
#include "requests/ai_params.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::omit_none;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& AiProfileSuggestParams::record_shape() {
  using R = AiProfileSuggestParams;
  // The fields marked `defaulted` may be missing from the request and then keep the initial value
  // of their member. The same mark has this meaning in the tables below.
  static const auto shape = record::Shape::record<R>("AiProfileSuggestParams", {
      field("profile", &R::profile),
      field("images", &R::images, defaulted),
      field("use_print_experience", &R::use_print_experience, defaulted),
      field("context", &R::context),
      field("model", &R::model),
  });
  return shape;
}

const record::Shape& AiGeometrySuggestParams::record_shape() {
  using R = AiGeometrySuggestParams;
  static const auto shape = record::Shape::record<R>("AiGeometrySuggestParams", {
      field("prompt", &R::prompt),
      field("model", &R::model),
      field("printer", &R::printer),
      field("images", &R::images, defaulted),
      field("format", &R::format),
      field("capabilities", &R::capabilities, defaulted),
      field("program_snapshot", &R::program_snapshot, defaulted),
  });
  return shape;
}

const record::Shape& AiGeometryChatParams::record_shape() {
  using R = AiGeometryChatParams;
  static const auto shape = record::Shape::record<R>("AiGeometryChatParams", {
      field("messages", &R::messages),
      field("locale", &R::locale),
      field("printer", &R::printer),
      field("model", &R::model),
      field("capabilities", &R::capabilities, defaulted),
  });
  return shape;
}

const record::Shape& AiVerifyPartParams::record_shape() {
  using R = AiVerifyPartParams;
  static const auto shape = record::Shape::record<R>("AiVerifyPartParams", {
      field("requirements", &R::requirements),
      field("geometry_mismatches", &R::geometry_mismatches, defaulted),
      field("screenshot", &R::screenshot),
      field("locale", &R::locale),
  });
  return shape;
}

const record::Shape& AiOutcomeParams::record_shape() {
  using R = AiOutcomeParams;
  static const auto shape = record::Shape::record<R>("AiOutcomeParams", {
      field("usage_id", &R::usage_id),
      field("outcome", &R::outcome),
      field("verdict", &R::verdict),
  });
  return shape;
}

const record::Shape& ChatSaveParams::record_shape() {
  using R = ChatSaveParams;
  static const auto shape = record::Shape::record<R>("ChatSaveParams", {
      field("id", &R::id),
      field("title", &R::title),
      field("payload", &R::payload),
  });
  return shape;
}

const record::Shape& ChatIdParams::record_shape() {
  using R = ChatIdParams;
  static const auto shape = record::Shape::record<R>("ChatIdParams", {field("id", &R::id)});
  return shape;
}

const record::Shape& FeedbackSubmitParams::record_shape() {
  using R = FeedbackSubmitParams;
  // Names differ from the report's: `screenshot_png_base64` goes out as `screenshot_base64`, and
  // `platform` ends up inside `meta`. A field added here reaches the report only if
  // `make_feedback_report` passes it on.
  static const auto shape = record::Shape::record<R>("FeedbackSubmitParams", {
      field("comment", &R::comment),
      field("screenshot_png_base64", &R::screenshot_png_base64),
      field("app_version", &R::app_version),
      field("platform", &R::platform),
      field("printer", &R::printer),
      field("profile", &R::profile),
      field("host_log", &R::host_log),
      field("meta", &R::meta),
  });
  return shape;
}

const record::Shape& FeedbackReport::record_shape() {
  using R = FeedbackReport;
  // Fields marked `omit_none` are left out when empty instead of being written as null.
  static const auto shape = record::Shape::record<R>("FeedbackReport", {
      field("comment", &R::comment),
      field("screenshot_base64", &R::screenshot_base64, omit_none),
      field("mime", &R::mime),
      field("app_version", &R::app_version, omit_none),
      field("os", &R::os),
      field("printer", &R::printer, omit_none),
      field("profile", &R::profile, omit_none),
      field("agent_log", &R::agent_log),
      field("host_log", &R::host_log, omit_none),
      field("meta", &R::meta),
  });
  return shape;
}
// clang-format on

FeedbackReport make_feedback_report(FeedbackSubmitParams params, std::string os,
                                    std::string agent_log,
                                    std::optional<std::string> scrubbed_host_log,
                                    record::Value agent_build, record::Value agent_binary) {
  // `params` is taken by value so that its texts, the screenshot among them, can be moved into the
  // report instead of copied. `mime` is not set here and keeps its initial value.
  FeedbackReport report;
  report.comment = std::move(params.comment);
  report.screenshot_base64 = std::move(params.screenshot_png_base64);
  report.app_version = std::move(params.app_version);
  report.os = std::move(os);
  report.printer = std::move(params.printer);
  report.profile = std::move(params.profile);
  report.agent_log = std::move(agent_log);
  // Comes from the separate argument; `params.host_log` is not read, so the log as submitted does
  // not enter the report through that field.
  report.host_log = std::move(scrubbed_host_log);
  // A `meta` that is missing or not an object is dropped, because the lines below add keys to it
  // by name.
  if (params.meta && params.meta->is_object()) report.meta = std::move(*params.meta);
  // Written after the submitted `meta` is in place, so it wins over a key of the same name:
  // {"platform":"a","n":1} with platform "b" becomes {"platform":"b","n":1}.
  if (params.platform) report.meta["platform"] = std::move(*params.platform);
  // Set last for the same reason: the agent's own build and binary details replace whatever the
  // sender put under these two keys.
  report.meta["agent_build"] = std::move(agent_build);
  report.meta["agent_binary"] = std::move(agent_binary);
  return report;
}

}  // namespace requests
