/*
 * Turns G-code text into lines, commands, settings and moves, then checks the commands against a
 * fixed set of Klipper rules. `read` works in two passes: the first splits the text into commands,
 * the second replays them in order to work out positions. Each move points at its command inside
 * the same `Program`, so that program's command list must stay in place while its moves are used.
 * The rule check and the block search only read a finished `Program`, so they can run in either
 * order.
 */
#include "support/gcode_reader.hpp"

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace support::gcode {
namespace {

// The blanks of a G-code line, and the CR of a CRLF line end.
constexpr base::AsciiSet kGcodeSpace{" \t\r"};

// The standard commands Klipper runs and the parameters each takes.
const std::map<std::string, std::string>& klipper_commands() {
  // Each value lists the accepted parameter letters, so an empty one means that any parameter is
  // reported.
  static const std::map<std::string, std::string> kCommands = {
      {"G0", "XYZEF"}, {"G1", "XYZEF"}, {"G4", "P"},    {"G28", "XYZ"}, {"M18", ""},
      {"M84", ""},     {"M400", ""},    {"M82", ""},    {"M83", ""},    {"G90", ""},
      {"G91", ""},     {"G92", "XYZE"}, {"M220", "S"},  {"M221", "S"},  {"M204", "SPT"},
      {"M105", ""},    {"M104", "TS"},  {"M109", "TS"}, {"M140", "S"},  {"M190", "S"},
      {"M106", "S"},   {"M107", ""},    {"M112", ""},   {"M114", ""},   {"M115", ""}};
  return kCommands;
}

}  // namespace

// A letter that is absent and a bare one both give none; use `params.contains` to tell them apart,
// as the homing checks do.
std::optional<double> Command::get(char letter) const {
  auto it = params.find(letter);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Program read(const std::string& text) {
  Program p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    p.lines.push_back(line);
    // Without a ';', `find` gives npos and the whole line is kept.
    std::string code(base::trim_ascii(line.substr(0, line.find(';')), kGcodeSpace));
    if (code.empty()) {
      // "; key = value" settings close the file.
      auto eq = line.find(" = ");
      if (line.rfind("; ", 0) == 0 && eq != std::string::npos) {
        // "; layer_height = 0.2" has " = " at 14, so the key is the 12 characters from 2 and the
        // value is "0.2". A repeated key keeps its last value.
        p.settings[line.substr(2, eq - 2)] = line.substr(eq + 3);
      }
      continue;
    }
    Command c;
    // The line has just been stored, so the size is its 1-based number.
    c.line = p.lines.size();
    c.text = code;
    std::istringstream words(code);
    std::string word;
    words >> word;
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.name = word;
    while (words >> word) {
      char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      std::optional<double> value;
      if (word.size() > 1) {
        char* end = nullptr;
        double v = std::strtod(word.c_str() + 1, &end);
        // "X10.5" gives X with 10.5, while "Xabc" ends up under '?', which no command lists, so
        // the rule check reports it.
        if (end != nullptr && *end == '\0')
          value = v;
        else
          letter = '?';  // not a number: no standard parameter
      }
      c.params[letter] = value;
    }
    p.commands.push_back(std::move(c));
  }
  // Positions, for the moves.
  // As Klipper has it: G91 makes every axis relative, E too; M82/M83 choose E's mode under G90.
  bool absolute = true, absolute_extrude = true;
  double x = 0, y = 0, z = 0, e = 0;
  std::optional<double> feed;
  for (const auto& c : p.commands) {
    // After G91 and then M82, E is still relative; the M82 takes effect once G90 comes.
    const bool absolute_e = absolute && absolute_extrude;
    if (c.name == "G90")
      absolute = true;
    else if (c.name == "G91")
      absolute = false;
    else if (c.name == "M82")
      absolute_extrude = true;
    else if (c.name == "M83")
      absolute_extrude = false;
    else if (c.name == "G92") {
      if (auto v = c.get('X')) x = *v;
      if (auto v = c.get('Y')) y = *v;
      if (auto v = c.get('Z')) z = *v;
      // Only the origin shifts: with E at 5, G92 E0 and then an absolute E2 counts as 2 extruded,
      // not -3.
      if (auto v = c.get('E')) e = *v;
    } else if (c.name == "G0" || c.name == "G1") {
      Move m;
      // The pointer stays valid because the first pass has finished growing `p.commands`.
      m.command = &c;
      m.x0 = x, m.y0 = y, m.z0 = z;
      auto axis = [&](char letter, double& pos) {
        if (auto v = c.get(letter)) pos = absolute ? *v : pos + *v;
      };
      axis('X', x), axis('Y', y), axis('Z', z);
      if (auto v = c.get('E')) {
        // In absolute mode with E at 5, E3 gives -2, a retraction.
        double to = absolute_e ? *v : e + *v;
        m.extruded = to - e;
        e = to;
      }
      m.x1 = x, m.y1 = y, m.z1 = z;
      if (auto f = c.get('F')) feed = *f;
      m.feed = feed;
      p.moves.push_back(m);
    }
  }
  return p;
}

std::vector<std::string> klipper_rule_breaks(const Program& program) {
  std::vector<std::string> out;
  auto fail = [&](const Command& c, const std::string& why) {
    out.push_back(fmt::format("line {}: {}: {}", c.line, c.text, why));
  };
  // Axes homed so far: G28 alone homes all three, G28 with axes only those.
  std::set<char> homed;
  for (const auto& c : program.commands) {
    auto known = klipper_commands().find(c.name);
    if (known == klipper_commands().end()) {
      fail(c, "not a command Klipper runs");
      // An unknown command gets this one report; its parameters are not checked.
      continue;
    }
    for (const auto& [letter, value] : c.params) {
      if (known->second.find(letter) == std::string::npos)
        fail(c, "parameter Klipper ignores");
      else if (!value && c.name != "G28")
        fail(c, "parameter without a value");
    }
    if (c.name == "G28") {
      bool any = false;
      for (char axis : {'X', 'Y', 'Z'}) {
        // `contains` rather than `get`, because G28 names its axes with bare letters.
        if (c.params.contains(axis)) homed.insert(axis), any = true;
      }
      if (!any) homed = {'X', 'Y', 'Z'};
    }
    if (c.name == "G0" || c.name == "G1") {
      // With nothing homed, even a move without axes, such as "G1 E5", is reported; after "G28 X"
      // it passes.
      bool unhomed = homed.empty();
      for (char axis : {'X', 'Y', 'Z'}) {
        if (c.params.contains(axis) && !homed.contains(axis)) unhomed = true;
      }
      if (unhomed) fail(c, "move before homing (\"Must home axis first\")");
      if (auto f = c.get('F'); f && *f <= 0) fail(c, "feed rate of 0 or less (\"Invalid speed\")");
    }
    // "M204 P500" is reported; "M204 S500" and "M204 P500 T500" pass.
    if (c.name == "M204" && !c.get('S') && !(c.get('P') && c.get('T'))) {
      fail(c, "M204 without S and without both P and T");
    }
    if ((c.name == "M109" || c.name == "M190") && !c.get('S')) fail(c, "wait without S");
  }
  return out;
}

std::optional<std::size_t> find_block(const Program& program, const std::string& block) {
  std::vector<std::string> want;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) want.push_back(line);
  // An empty block matches nothing. Otherwise the loop bound keeps `i + k` inside the program's
  // lines.
  if (want.empty() || want.size() > program.lines.size()) return std::nullopt;
  for (std::size_t i = 0; i + want.size() <= program.lines.size(); ++i) {
    std::size_t k = 0;
    while (k < want.size() && program.lines[i + k] == want[k]) ++k;
    if (k == want.size()) return i;
  }
  return std::nullopt;
}

}  // namespace support::gcode
