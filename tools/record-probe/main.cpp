// record-probe KIND [--from-value]: reads JSON text on standard input as the named record kind
// and prints the record written back as compact sorted JSON, or the error text, on one line.
// --from-value parses the text into a value first and reads the record from the value, as the
// RPC session does.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

#include "profile/material_physics.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/probe.hpp"
#include "shapes.hpp"

namespace {

// One probe kind: the agent's request records first, then the engine's own example shapes.
struct Kind {
  std::function<std::string(std::string_view)> from_text;
  std::function<std::string(std::string_view)> from_value;
};

// Records the profile module declares itself, read as the request records are: straight from
// the text, or text -> value -> record.
template <class T>
std::string written_back(std::expected<T, record::Error> read) {
  if (!read) return read.error().text();
  auto written = record::write_value(*read);
  return written ? record::to_compact(*written) : written.error().text();
}

template <class T>
Kind profile_kind() {
  return {[](std::string_view text) { return written_back(record::from_text<T>(text)); },
          [](std::string_view text) {
            auto value = record::parse(text);
            if (!value) return value.error().text();
            return written_back(record::from_value<T>(std::move(*value)));
          }};
}

bool find_kind(const std::string& name, Kind& out) {
  if (name == "MaterialPhysics") {
    out = profile_kind<profile::MaterialPhysics>();
    return true;
  }
  if (const auto* k = requests::find_probe_kind(name)) {
    out = {k->from_text, k->from_value};
    return true;
  }
  if (const auto* k = record::examples::find_probe_kind(name)) {
    out = {k->from_text, k->from_value};
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind;
  bool from_value = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--from-value") {
      from_value = true;
    } else if (kind.empty()) {
      kind = a;
    } else {
      kind.clear();
      break;
    }
  }
  Kind k{};
  if (kind.empty() || !find_kind(kind, k)) {
    std::cerr << "usage: record-probe KIND [--from-value]\nkinds: MaterialPhysics";
    for (const auto& p : requests::probe_kinds()) std::cerr << ' ' << p.name;
    for (const auto& p : record::examples::probe_kinds()) {
      if (!requests::find_probe_kind(p.name)) std::cerr << ' ' << p.name;
    }
    std::cerr << '\n';
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << (from_value ? k.from_value(input) : k.from_text(input)) << '\n';
  return 0;
}
