#pragma once
// A small G-code reader for tests that check what a printer would be sent, and the rules Klipper
// applies to the standard commands it runs: which commands, which parameters, a feed rate above 0
// on every move, M204 with S or with both P and T, and homing of every axis before a move
// along it. It follows positions (G90/G91, M82/M83, G92) so that a test can look at where
// material goes.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support::gcode {

struct Command {
  std::size_t line = 0;                          // 1-based line number
  std::string name;                              // "G1", "M204", ... upper-case
  std::map<char, std::optional<double>> params;  // letter -> value (none for a bare "X")
  std::string text;                              // the line without its comment

  std::optional<double> get(char letter) const;
};

// A move with the positions before and after it (absolute, in millimetres).
struct Move {
  const Command* command = nullptr;
  double x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;
  double extruded = 0;         // filament pushed (negative: retracted)
  std::optional<double> feed;  // the feed rate it runs at: its own F or the last one given
};

struct Program {
  std::vector<std::string> lines;  // every line as written
  std::vector<Command> commands;
  std::vector<Move> moves;
  // The "; key = value" lines the engine writes after the G-code.
  std::map<std::string, std::string> settings;
};

Program read(const std::string& text);

// Every break of Klipper's rules for standard G-code, as "line N: text: why"; empty when the
// program would run.
std::vector<std::string> klipper_rule_breaks(const Program& program);

// The first line index at which `block` (lines, comments kept) appears whole and in order;
// none when it does not.
std::optional<std::size_t> find_block(const Program& program, const std::string& block);

}  // namespace support::gcode
