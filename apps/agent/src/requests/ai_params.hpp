#pragma once
// Parameters of the AI methods, of the saved-chat methods and of user feedback.
//
// Free JSON fields are passed on to the cloud unchanged. A required one (profile, screenshot)
// holds null as a value; an optional one (printer, meta) takes null as none. The checks of
// content (a blank prompt or comment, an empty message list, the chat size limit) belong to
// the handlers and the chat store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace requests {

// The longest lists the assistant's cloud calls take (README, "Bounds").
inline constexpr std::size_t kMaxAiImages = 16;
inline constexpr std::size_t kMaxAiCapabilities = 64;
inline constexpr std::size_t kMaxAiMessages = 1000;
inline constexpr std::size_t kMaxAiRequirements = 1000;
inline constexpr std::size_t kMaxAiMismatches = 1000;

struct AiProfileSuggestParams {
  record::Value profile;
  record::AtMost<record::Value, kMaxAiImages> images;
  bool use_print_experience = false;
  std::optional<std::string> context;
  std::optional<std::string> model;
  static const record::Shape& record_shape();
};

struct AiGeometrySuggestParams {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<record::Value> printer;
  record::AtMost<record::Value, kMaxAiImages> images;
  std::optional<std::string> format;
  record::AtMost<std::string, kMaxAiCapabilities> capabilities;
  bool program_snapshot = false;
  static const record::Shape& record_shape();
};

struct AiGeometryChatParams {
  record::AtMost<record::Value, kMaxAiMessages> messages;
  std::optional<std::string> locale;
  std::optional<record::Value> printer;
  std::optional<std::string> model;
  record::AtMost<std::string, kMaxAiCapabilities> capabilities;
  static const record::Shape& record_shape();
};

// By position the array must reach screenshot (the third element), although the defaulted
// geometry_mismatches stands before it.
struct AiVerifyPartParams {
  record::AtMost<std::string, kMaxAiRequirements> requirements;
  record::AtMost<record::Value, kMaxAiMismatches> geometry_mismatches;
  record::Value screenshot;
  std::optional<std::string> locale;
  static const record::Shape& record_shape();
};

struct AiOutcomeParams {
  std::int64_t usage_id = 0;
  std::optional<std::string> outcome;
  std::optional<std::string> verdict;
  static const record::Shape& record_shape();
};

struct ChatSaveParams {
  std::string id;
  std::string title;
  std::string payload;  // JSON text, stored as given
  static const record::Shape& record_shape();
};

struct ChatIdParams {
  std::string id;
  static const record::Shape& record_shape();
};

struct FeedbackSubmitParams {
  std::string comment;
  std::optional<std::string> screenshot_png_base64;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::string> printer;
  std::optional<std::string> profile;
  std::optional<std::string> host_log;
  std::optional<record::Value> meta;
  static const record::Shape& record_shape();
};

// The body of the feedback POST to the cloud, written straight to text (record::to_text) in
// this order. Empty optional members are left out, never written as null.
struct FeedbackReport {
  std::string comment;
  std::optional<std::string> screenshot_base64;
  std::string mime = "image/png";  // also when no screenshot is sent
  std::optional<std::string> app_version;
  std::string os;
  std::optional<std::string> printer;
  std::optional<std::string> profile;
  std::string agent_log;
  std::optional<std::string> host_log;
  record::Value meta = record::Value::object();
  static const record::Shape& record_shape();
};

// Builds the report from the parameters. The caller scrubs the logs (agent_log, and host_log
// from params.host_log) and names the system (os). meta starts from params.meta when that is an
// object (anything else is dropped), then platform, agent_build and agent_binary (null when the
// executable is unknown) replace members of the same name.
FeedbackReport make_feedback_report(FeedbackSubmitParams params, std::string os,
                                    std::string agent_log,
                                    std::optional<std::string> scrubbed_host_log,
                                    record::Value agent_build, record::Value agent_binary);

}  // namespace requests
