#pragma once
// The eleven internal event records and their broadcast channels. Most records carry the JSON
// value they are notified with, built by the service that sends them; a few have fields of their
// own. `to_value` is the one way the event pump turns a record into `params`.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "core/assistant_event.hpp"
#include "core/identity_event.hpp"
#include "core/window_event.hpp"

namespace core {

struct PrinterStatusEvent {
  nlohmann::json value = nlohmann::json::object();
  // Not sent to clients: whether the connection made this status rather than a report of the
  // printer, the print_stats state text and total_duration the report named, and a print's error
  // line and the other signs of a print that ended between two reports
  // (printer::PrinterStatusEvent).
  bool from_connection = false;
  std::optional<std::string> reported_print_state{};
  std::optional<double> reported_total_duration{};
  std::optional<std::string> print_error_line{};
  bool after_start = false;
  bool print_done_line = false;
  std::optional<std::string> history_finished{};
};
struct JobEvent {
  nlohmann::json value = nlohmann::json::object();
};
struct AdaptiveEvent {
  nlohmann::json value = nlohmann::json::object();
};
struct PresetEvent {
  nlohmann::json value = nlohmann::json::object();
};
// One piece of the streamed text of an AI call, tagged with the method whose call streams.
struct AiStreamEvent {
  std::string method;
  std::string delta;
};
struct SuggestionEvent {
  nlohmann::json value = nlohmann::json::object();
};
struct BundleEvent {
  nlohmann::json value = nlohmann::json::object();
};
struct SliceEvent {
  nlohmann::json value = nlohmann::json::object();
};

// The JSON form of each record (objects with keys in ascending byte order).
inline nlohmann::json to_value(const PrinterStatusEvent& e) { return e.value; }
inline nlohmann::json to_value(const JobEvent& e) { return e.value; }
inline nlohmann::json to_value(const AdaptiveEvent& e) { return e.value; }
inline nlohmann::json to_value(const PresetEvent& e) { return e.value; }
inline nlohmann::json to_value(const AiStreamEvent& e) {
  return nlohmann::json{{"method", e.method}, {"delta", e.delta}};
}
inline nlohmann::json to_value(const SuggestionEvent& e) { return e.value; }
inline nlohmann::json to_value(const BundleEvent& e) { return e.value; }
inline nlohmann::json to_value(const SliceEvent& e) { return e.value; }

// Channel capacities.
inline constexpr std::size_t kPrinterStatusCapacity = 256;
inline constexpr std::size_t kJobCapacity = 256;
inline constexpr std::size_t kAdaptiveCapacity = 64;
inline constexpr std::size_t kPresetCapacity = 256;
inline constexpr std::size_t kAiStreamCapacity = 1024;
inline constexpr std::size_t kSuggestionCapacity = 256;
inline constexpr std::size_t kIdentityCapacity = 64;
inline constexpr std::size_t kBundleCapacity = 64;
inline constexpr std::size_t kSliceCapacity = 64;
inline constexpr std::size_t kWindowCapacity = 16;
inline constexpr std::size_t kAssistantCapacity = 256;

// One receiver per channel, in the order the event pump looks at them.
struct EventReceivers {
  base::Receiver<PrinterStatusEvent> printer_status;
  base::Receiver<JobEvent> job;
  base::Receiver<AdaptiveEvent> adaptive;
  base::Receiver<PresetEvent> preset;
  base::Receiver<AiStreamEvent> ai_stream;
  base::Receiver<SuggestionEvent> suggestion;
  base::Receiver<IdentityEvent> identity;
  base::Receiver<BundleEvent> bundle;
  base::Receiver<SliceEvent> slice;
  base::Receiver<WindowEvent> window;
  base::Receiver<AssistantEvent> assistant;
};

// The eleven senders. They live in the state: a handler sends through it, and a service the
// start-up makes (the printer controller, the slicing service, the window requests, the assistant
// hub) is handed its channel's sender.
struct EventSenders {
  base::Broadcast<PrinterStatusEvent> printer_status{kPrinterStatusCapacity};
  base::Broadcast<JobEvent> job{kJobCapacity};
  base::Broadcast<AdaptiveEvent> adaptive{kAdaptiveCapacity};
  base::Broadcast<PresetEvent> preset{kPresetCapacity};
  base::Broadcast<AiStreamEvent> ai_stream{kAiStreamCapacity};
  base::Broadcast<SuggestionEvent> suggestion{kSuggestionCapacity};
  base::Broadcast<IdentityEvent> identity{kIdentityCapacity};
  base::Broadcast<BundleEvent> bundle{kBundleCapacity};
  base::Broadcast<SliceEvent> slice{kSliceCapacity};
  base::Broadcast<WindowEvent> window{kWindowCapacity};
  base::Broadcast<AssistantEvent> assistant{kAssistantCapacity};

  // Subscribes to all eleven at once.
  EventReceivers subscribe() const {
    return EventReceivers{printer_status.subscribe(), job.subscribe(),       adaptive.subscribe(),
                          preset.subscribe(),         ai_stream.subscribe(), suggestion.subscribe(),
                          identity.subscribe(),       bundle.subscribe(),    slice.subscribe(),
                          window.subscribe(),         assistant.subscribe()};
  }
};

}  // namespace core
