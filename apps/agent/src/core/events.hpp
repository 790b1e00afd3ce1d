#pragma once
// The internal event records and their broadcast channels. Most records carry the JSON value they
// are notified with, built by the service that sends them; a few have fields of their own.
// `to_value` is the one way the event pump turns a record into `params`. kEventChannels lists the
// channels once: a new one is a record, its `to_value`, a member of EventReceivers and of
// EventSenders, and a row there.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "core/assistant_event.hpp"
#include "core/identity_event.hpp"
#include "core/print_report.hpp"
#include "core/window_event.hpp"

namespace core {

struct PrinterStatusEvent {
  nlohmann::json value = nlohmann::json::object();
  // Not sent to clients: the typed record of what the status says of the print.
  PrintReport print{};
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

// The senders. They live in the state: a handler sends through it, and a service the start-up
// makes (the printer controller, the slicing service, the window requests, the assistant hub) is
// handed its channel's sender.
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

  // Subscribes to every channel at once.
  EventReceivers subscribe() const;
};

// One channel: where its sender and a connection's receiver sit, the method its notifications
// carry, and the word that names it in the warning of a lagging receiver.
template <class Event>
struct EventChannel {
  base::Broadcast<Event> EventSenders::*sender;
  base::Receiver<Event> EventReceivers::*receiver;
  std::string_view method;
  std::string_view name;
};

// Every channel, in the order of EventReceivers' members.
inline constexpr std::tuple kEventChannels{
    EventChannel<PrinterStatusEvent>{&EventSenders::printer_status, &EventReceivers::printer_status,
                                     "agent.printer.status_event", "status"},
    EventChannel<JobEvent>{&EventSenders::job, &EventReceivers::job, "agent.job.event", "job"},
    EventChannel<AdaptiveEvent>{&EventSenders::adaptive, &EventReceivers::adaptive,
                                "agent.adaptive.event", "adaptive"},
    EventChannel<PresetEvent>{&EventSenders::preset, &EventReceivers::preset, "agent.preset.event",
                              "preset"},
    EventChannel<AiStreamEvent>{&EventSenders::ai_stream, &EventReceivers::ai_stream,
                                "agent.ai.stream_event", "ai stream"},
    EventChannel<SuggestionEvent>{&EventSenders::suggestion, &EventReceivers::suggestion,
                                  "agent.suggestion.event", "suggestion"},
    EventChannel<IdentityEvent>{&EventSenders::identity, &EventReceivers::identity,
                                "agent.identity.event", "identity"},
    EventChannel<BundleEvent>{&EventSenders::bundle, &EventReceivers::bundle, "agent.bundle.event",
                              "bundle"},
    EventChannel<SliceEvent>{&EventSenders::slice, &EventReceivers::slice, "agent.slice.event",
                             "slice"},
    EventChannel<WindowEvent>{&EventSenders::window, &EventReceivers::window, "agent.window.event",
                              "window"},
    EventChannel<AssistantEvent>{&EventSenders::assistant, &EventReceivers::assistant,
                                 "agent.assistant.event", "assistant"},
};

inline constexpr std::size_t kEventChannelCount = std::tuple_size_v<decltype(kEventChannels)>;

// Calls `f` with each row of kEventChannels, in their order.
template <class F>
constexpr void for_each_event_channel(F&& f) {
  std::apply([&](const auto&... channel) { (f(channel), ...); }, kEventChannels);
}

// The receivers are made in the table's order, which is their members': each record type is
// another, so a row out of place does not compile.
inline EventReceivers EventSenders::subscribe() const {
  return std::apply(
      [this](const auto&... channel) {
        return EventReceivers{(this->*channel.sender).subscribe()...};
      },
      kEventChannels);
}

}  // namespace core
