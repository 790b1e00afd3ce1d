#include "core/assistant_event.hpp"

#include <cmath>

namespace core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void put_optional(nlohmann::json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

nlohmann::json list(const std::vector<nlohmann::json>& items) {
  auto out = nlohmann::json::array();
  for (const auto& m : items) out.push_back(m);
  return out;
}

template <class T>
nlohmann::json list_of(const std::vector<T>& items) {
  auto out = nlohmann::json::array();
  for (const auto& m : items) out.push_back(to_value(m));
  return out;
}

}  // namespace

std::string_view to_text(AssistantStepState s) {
  switch (s) {
    case AssistantStepState::Running: return "running";
    case AssistantStepState::Done: return "done";
    case AssistantStepState::Failed: return "failed";
  }
  return "failed";
}

std::string_view to_text(AssistantFailureCode c) {
  switch (c) {
    case AssistantFailureCode::NotSignedIn: return "not_signed_in";
    case AssistantFailureCode::Provider: return "provider";
    case AssistantFailureCode::StepLimit: return "step_limit";
    case AssistantFailureCode::Limit: return "limit";
    case AssistantFailureCode::MonthlyLimit: return "monthly_limit";
    case AssistantFailureCode::FeatureRequired: return "feature_required";
    case AssistantFailureCode::RateLimited: return "rate_limited";
    case AssistantFailureCode::Unavailable: return "unavailable";
    case AssistantFailureCode::Window: return "window";
    case AssistantFailureCode::Internal: return "internal";
  }
  return "internal";
}

nlohmann::json to_value(const VariantItem& v) {
  nlohmann::json o{{"part_ref", v.part_ref}, {"name", v.name}, {"idea", v.idea}};
  if (v.max_overhang_deg) {
    // Not finite is written as null, as every float.
    if (std::isfinite(*v.max_overhang_deg)) {
      o["max_overhang_deg"] = *v.max_overhang_deg;
    } else {
      o["max_overhang_deg"] = nullptr;
    }
  }
  return o;
}

nlohmann::json to_value(const QuotaLimitInfo& v) {
  auto o = nlohmann::json::object();
  put_optional(o, "reset_at", v.reset_at);
  put_optional(o, "plan", v.plan);
  put_optional(o, "feature", v.feature);
  put_optional(o, "upgrade_url", v.upgrade_url);
  return o;
}

nlohmann::json to_value(const AddedFeatureInfo& v) {
  return nlohmann::json{{"what", v.what}, {"why", v.why}};
}

std::string_view kind_name(const AssistantEvent& e) {
  static constexpr std::string_view names[] = {"text",     "step",     "tool_request", "question",
                                               "variants", "finished", "failed",       "cancelled"};
  return names[e.body.index()];
}

nlohmann::json to_value(const AssistantEvent& e) {
  namespace ev = assistant_event;
  auto o = std::visit(
      Overload{
          [](const ev::Text& t) {
            return nlohmann::json{{"delta", t.delta}};
          },
          [](const ev::Step& s) {
            nlohmann::json o{{"step_id", s.step_id},
                             {"label", s.label},
                             {"state", std::string(to_text(s.state))}};
            if (s.detail) o["detail"] = *s.detail;
            return o;
          },
          [](const ev::ToolRequest& r) {
            return nlohmann::json{{"call_id", r.call_id}, {"name", r.name}, {"args", r.args}};
          },
          [](const ev::Question& q) {
            nlohmann::json o{{"question", q.question},
                             {"options", q.options},
                             {"cycle_id", q.cycle_id},
                             {"messages", list(q.messages)}};
            put_optional(o, "why", q.why);
            put_optional(o, "view", q.view);
            if (q.mark) o["mark"] = *q.mark;
            return o;
          },
          [](const ev::Variants& v) {
            nlohmann::json o{{"group", v.group},
                             {"items", list_of(v.items)},
                             {"cycle_id", v.cycle_id},
                             {"messages", list(v.messages)}};
            put_optional(o, "supports_note", v.supports_note);
            return o;
          },
          [](const ev::Finished& f) {
            return nlohmann::json{{"summary", f.summary},
                                  {"added", list_of(f.added)},
                                  {"unverified", f.unverified},
                                  {"unverified_reasons", f.unverified_reasons},
                                  {"messages", list(f.messages)}};
          },
          [](const ev::Failed& f) {
            nlohmann::json o{{"code", std::string(to_text(f.code))},
                             {"message", f.message},
                             {"messages", list(f.messages)}};
            if (f.limit) o["limit"] = to_value(*f.limit);
            return o;
          },
          [](const ev::Cancelled& c) {
            return nlohmann::json{{"messages", list(c.messages)}};
          },
      },
      e.body);
  o["turn_id"] = e.turn_id;
  o["kind"] = std::string(kind_name(e));
  return o;
}

}  // namespace core
