// Vexmoor: numbered spools feeding the heads through Klipper macros and extruder steppers. The
// wiring is learnt from the macro bodies; a spool is ready only when the standard four-spool
// layout holds and the saved variables, sensors and steppers agree that it alone feeds its head.
#include <set>

#include "base/utf8.hpp"
#include "printer/filament_systems/filament_systems.hpp"

namespace printer::filament_systems::tessivar {
namespace {

using detail::member;
using nlohmann::json;

// These words build the macro names and the need_to flags alike, so adding one widens recognition,
// wiring, readiness and the changing flag together.
constexpr const char* kActions[] = {"choose", "place", "eject"};

// Touches ASCII letters only, independent of the locale, and leaves the bytes of multi-byte
// characters as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result is in lower case, and must stay so, because it is looked up among settings keys that
// were lowered first.
std::string macro_name(const char* action, std::uint32_t spool) {
  return fmt::format("gcode_macro {}_spool_{}", action, spool);
}
std::string slot_name(std::uint32_t spool) { return fmt::format("spool_{}", spool); }
// Head 0 has no number in its name; read_status applies the reverse mapping when it parses
// "extruder1" as head 1.
std::string head_extruder(std::uint32_t head) {
  return head == 0 ? std::string("extruder") : fmt::format("extruder{}", head);
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    // next_code_point moves i past the character, so its first byte is kept here to end the word
    // before the white space. The returned views point into line and live only as long as its
    // text.
    std::size_t at = i;
    char32_t c = base::next_code_point(line, i);
    if (base::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Splits at newlines, then drops a trailing carriage return and everything from the first '#'.
// Blank lines are kept, and an empty body gives one empty line.
std::vector<std::string_view> macro_lines(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Returns nullopt when the line holds another command, and an empty map when the command has no
// parameters. Names are raised to upper case while values keep theirs: "EXTRUDER=feeder1
// MOTION_QUEUE=extruder" after the command gives EXTRUDER feeder1 and MOTION_QUEUE extruder. For a
// repeated name the last value wins.
std::optional<std::map<std::string, std::string>> command_params(std::string_view line,
                                                                 std::string_view command) {
  auto w = words(line);
  if (w.empty() || ascii_upper(w[0]) != ascii_upper(command)) return std::nullopt;
  std::map<std::string, std::string> params;
  for (std::size_t i = 1; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    if (eq == std::string_view::npos) continue;
    params[ascii_upper(w[i].substr(0, eq))] = std::string(w[i].substr(eq + 1));
  }
  return params;
}

// Set means the integer 1 or the string "1"; the boolean true and 1.0 do not count.
bool set_flag(const json* v) {
  if (!v) return false;
  if (auto i = detail::integer_value(v); i && *i == 1) return true;
  return v->is_string() && v->get_ref<const std::string&>() == "1";
}
// Not the opposite of set_flag: a missing variable is clear, but null, 0.0 or 2 is neither clear
// nor set, and readiness relies on that gap.
bool clear_flag(const json* v) {
  if (!v) return true;
  if (auto u = detail::unsigned_value(v); u && *u == 0) return true;
  return v->is_string() && v->get_ref<const std::string&>() == "0";
}
bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

std::optional<std::string> spool_variable_text(const json* variables, std::uint32_t spool,
                                               std::string_view field) {
  const json* v = member(variables, fmt::format("spool_{}_{}", spool, field));
  if (!v || !v->is_string()) return std::nullopt;
  // White space goes first so that the quotes stand at the ends, and again afterwards for spaces
  // inside them: "  'PLA'  " becomes PLA, while "''" ends empty and gives nullopt.
  std::string_view t = base::trim_white_space(v->get_ref<const std::string&>());
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  t = base::trim_white_space(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Accepts the three action prefixes in either letter case, followed by a plain number from 1 to
// 64, so "place_spool_01" and "place_spool_65" give nullopt.
std::optional<std::uint32_t> spool_of_macro_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (const char* action : kActions) {
    std::string prefix = fmt::format("gcode_macro {}_spool_", action);
    if (!lower.starts_with(prefix)) continue;
    bool canonical = false;
    auto n = detail::decimal_index(std::string_view(lower).substr(prefix.size()), &canonical);
    if (n && canonical && *n >= 1 && *n <= 64) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

// Collects spool numbers from the object names, learns each spool's head and stepper from its
// macros, and then tests readiness spool by spool. Wiring that cannot be settled leaves a spool
// without a head, but it is still listed as a slot.
std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot) {
  std::set<std::uint32_t> spools;
  for (const auto& name : snapshot.objects) {
    if (auto n = spool_of_macro_name(name)) spools.insert(*n);
  }
  if (spools.empty()) return std::nullopt;

  std::map<std::string, const json*> settings;
  if (snapshot.settings && snapshot.settings->is_object()) {
    // The map holds pointers into the snapshot, which outlives it here. Keys that differ only in
    // case collapse into one, and the last one read wins.
    for (const auto& [key, value] : snapshot.settings->items()) settings[ascii_lower(key)] = &value;
  }
  auto has_object = [&](const std::string& name) {
    return std::find(snapshot.objects.begin(), snapshot.objects.end(), name) !=
           snapshot.objects.end();
  };

  std::map<std::string, std::uint32_t> heads;      // slot -> head
  std::map<std::uint32_t, std::uint32_t> head_of;  // spool -> head
  std::map<std::uint32_t, std::string> steppers;   // spool -> stepper
  for (std::uint32_t n : spools) {
    std::vector<std::string> bodies;
    for (const char* action : kActions) {
      auto it = settings.find(macro_name(action, n));
      if (it == settings.end()) continue;
      const json* body = member(it->second, "gcode");
      if (body && body->is_string()) bodies.push_back(body->get<std::string>());
    }
    // Names from all of the spool's macros go into one set, so repeats are harmless but two
    // different extruders leave the spool without a head.
    std::set<std::string> extruders;
    for (const auto& body : bodies) {
      for (auto line : macro_lines(body)) {
        if (auto p = command_params(line, "ACTIVATE_EXTRUDER")) {
          if (auto it = p->find("EXTRUDER"); it != p->end()) extruders.insert(it->second);
        }
      }
    }
    if (extruders.size() != 1) continue;
    const std::string extruder = *extruders.begin();
    std::optional<std::uint32_t> head;
    if (extruder == "extruder") {
      head = 0;
    } else if (extruder.starts_with("extruder")) {
      bool canonical = false;
      auto k = detail::decimal_index(std::string_view(extruder).substr(8), &canonical);
      // "extruder1" to "extruder15" give heads 1 to 15; "extruder0" and "extruder01" are refused,
      // which leaves a single spelling for each head.
      if (k && canonical && *k >= 1 && *k <= 15) head = k;
    }
    // The extruder must also be among the printer's objects under exactly this name, so a macro
    // that mentions an absent head wires nothing.
    if (!head || !has_object(extruder)) continue;
    heads[slot_name(n)] = *head;
    head_of[n] = *head;
    std::set<std::string> stepper_names;
    for (const auto& body : bodies) {
      for (auto line : macro_lines(body)) {
        auto p = command_params(line, "SYNC_EXTRUDER_MOTION");
        if (!p) continue;
        auto mq = p->find("MOTION_QUEUE");
        auto ex = p->find("EXTRUDER");
        // Only a sync onto the spool's own head names its feeding stepper; syncs to another queue,
        // or with no EXTRUDER, are passed over.
        if (mq != p->end() && mq->second == extruder && ex != p->end()) {
          stepper_names.insert(ex->second);
        }
      }
    }
    // With two candidate names the stepper stays unknown, which keeps the layout from being
    // standard.
    if (stepper_names.size() == 1) steppers[n] = *stepper_names.begin();
  }

  bool standard = spools == std::set<std::uint32_t>{1, 2, 3, 4};
  if (standard) {
    std::set<std::string> distinct;
    for (std::uint32_t n = 1; n <= 4; ++n) {
      auto h = head_of.find(n);
      // Integer division puts spools 1 and 2 on head 0 and spools 3 and 4 on head 1.
      if (h == head_of.end() || h->second != (n - 1) / 2) standard = false;
      if (auto s = steppers.find(n); s != steppers.end()) distinct.insert(s->second);
    }
    // Four different steppers are required, so two spools sharing one make the layout non-standard
    // and no spool can be ready.
    if (distinct.size() != 4 || steppers.size() != 4) standard = false;
  }

  const json* status = snapshot.status ? &*snapshot.status : nullptr;
  const json* vars = member(member(status, "save_variables"), "variables");
  auto var = [&](const std::string& name) { return member(vars, name); };
  auto same_head = [&](std::uint32_t n, std::uint32_t m) {
    auto a = head_of.find(n), b = head_of.find(m);
    // Spools without a head count as one group; none of them can become ready, since readiness
    // asks for a head.
    if (a == head_of.end() || b == head_of.end()) return a == head_of.end() && b == head_of.end();
    return a->second == b->second;
  };
  auto sensor_ok = [&](std::uint32_t number) {
    const json* s = member(status, fmt::format("filament_switch_sensor FS{}", number));
    return is_true(member(s, "enabled")) && is_true(member(s, "filament_detected"));
  };

  std::map<std::string, bool> readiness;
  std::map<std::string, std::uint32_t> tools;
  for (std::uint32_t n : spools) {
    auto h = head_of.find(n);
    std::vector<std::uint32_t> group;
    for (std::uint32_t m : spools) {
      if (same_head(n, m)) group.push_back(m);
    }
    // Readiness starts from layout, head and loaded flag, and the tests below can only take it
    // away. h may be dereferenced later only while ready is true.
    bool ready = standard && h != head_of.end() && set_flag(var(fmt::format("loaded_{}", n)));
    if (ready) {
      int loaded = 0;
      for (auto m : group) loaded += set_flag(var(fmt::format("loaded_{}", m))) ? 1 : 0;
      // The spool is in its own group and already known to be loaded, so a count of 1 means no
      // other spool on that head is.
      ready = loaded == 1;
    }
    for (auto m : group) {
      for (const char* action : kActions) {
        // A pending action on a neighbour blocks this spool too, because both share the head.
        // Missing flags do not block, but a null one does.
        if (ready && !clear_flag(var(fmt::format("need_to_{}_spool_{}", action, m)))) ready = false;
      }
    }
    // Two sensors belong to the spool and one to the head: spool 3 on head 1 needs numbers 5, 6
    // and 10, each enabled and detecting.
    if (ready) ready = sensor_ok(2 * n - 1) && sensor_ok(2 * n) && sensor_ok(h->second + 9);
    if (ready) {
      for (auto m : group) {
        auto s = steppers.find(m);
        if (s == steppers.end()) {
          ready = false;
          break;
        }
        const json* mq =
            member(member(status, fmt::format("extruder_stepper {}", s->second)), "motion_queue");
        if (!mq) {
          ready = false;
          break;
        }
        // The spool's own stepper must follow its head and each other stepper in the group must be
        // released. For spool 1 that is "extruder" on its own stepper and an explicit null on
        // spool 2's; a missing motion_queue fails above.
        bool ok = m == n ? (mq->is_string() && *mq == head_extruder(h->second)) : mq->is_null();
        if (!ok) {
          ready = false;
          break;
        }
      }
    }
    // Every spool gets a readiness entry, but only ready ones get a tool. As one spool per head at
    // most is ready, no two tools share a number.
    readiness[slot_name(n)] = ready;
    if (ready) tools[slot_name(n)] = h->second;
  }

  FilamentSystemStatus out;
  out.kind = FilamentSystemKind::Tessivar;
  out.id = "tessivar";
  out.label = "Вексмур Vantrel";
  for (auto n : spools) out.slots.push_back(slot_name(n));
  std::uint32_t max_head = 0;
  // The count is the highest head plus one, so wiring on head 1 alone still gives 2, and no wiring
  // gives 0. This must run before heads is moved away below.
  for (const auto& [slot, head] : heads) max_head = std::max(max_head, head + 1);
  out.head_count = max_head;
  // The map is set even when empty, so "no spool ready" is written as {} and not as null.
  out.tool_numbers_by_slot = std::move(tools);
  out.head_numbers_by_slot = std::move(heads);
  out.readiness_by_slot = std::move(readiness);
  return out;
}

FilamentSlotsState read_slots(const json& status, const FilamentSystemStatus& system) {
  FilamentSlotsState out;
  const json* vars = member(member(&status, "save_variables"), "variables");
  // The sensor numbering holds only for exactly these four slots; with any other list, presence
  // stays unknown. It also keeps *n between 1 and 4 where 2 * *n - 1 is computed.
  const bool canonical_layout =
      system.slots == std::vector<std::string>{"spool_1", "spool_2", "spool_3", "spool_4"};
  bool any_pending = false;
  for (const auto& name : system.slots) {
    if (!name.starts_with("spool_")) continue;
    auto n = detail::decimal_index(std::string_view(name).substr(6));
    if (!n) continue;
    for (const char* action : kActions) {
      // Only a flag that is clearly set counts as pending, so an odd value such as null blocks
      // readiness but does not report a change.
      if (set_flag(member(vars, fmt::format("need_to_{}_spool_{}", action, *n))))
        any_pending = true;
    }
    FilamentSystemSlot slot;
    if (canonical_layout) {
      auto reading = [&](std::uint32_t number) -> std::optional<bool> {
        const json* s = member(&status, fmt::format("filament_switch_sensor FS{}", number));
        const json* detected = member(s, "filament_detected");
        // A disabled sensor gives no reading, whatever its last detected value says.
        if (!is_true(member(s, "enabled")) || !detected || !detected->is_boolean()) {
          return std::nullopt;
        }
        return detected->get<bool>();
      };
      auto a = reading(2 * *n - 1), b = reading(2 * *n);
      // Both sensors have to agree; one detecting and one not, or either without a reading, leaves
      // the slot unknown.
      if (a && b && *a && *b) slot.presence = SlotPresence::Present;
      if (a && b && !*a && !*b) slot.presence = SlotPresence::Empty;
    }
    slot.material = spool_variable_text(vars, *n, "material");
    // There is one saved material text per spool, so it fills both fields.
    slot.material_type = slot.material;
    slot.color = spool_variable_text(vars, *n, "color_hex");
    out.slots[name] = std::move(slot);
  }
  // The saved variables are the sole evidence here: if they are absent, changing and connected
  // stay unset, and if they are there, connected is true even when the object is empty.
  if (vars && vars->is_object()) {
    out.changing = any_pending;
    out.connected = true;
  }
  return out;
}

}  // namespace printer::filament_systems::tessivar
