#pragma once
// A record of the calls the tests make, for comparing two builds of the agent call by call.
// When AGENT_CALL_CORPUS names a folder, every text frame a test client sends or reads and every
// call a unit test makes through the router, with its outcome, is appended to one file per test
// (named after the test executable and its --gtest_filter) in that folder; scripts/call-corpus.py
// puts two such folders side by side. Unset, nothing is written. Header-only.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace support::corpus {

// The file this process records into, or empty when recording is off.
inline const std::string& corpus_file() {
  static const std::string path = [] {
    const char* folder = std::getenv("AGENT_CALL_CORPUS");
    if (folder == nullptr || *folder == '\0') return std::string();
    std::string name;
    std::string filter;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    while (std::getline(cmdline, arg, '\0')) {
      if (first) {
        name = arg.substr(arg.find_last_of('/') + 1);
        first = false;
      } else if (arg.starts_with("--gtest_filter=")) {
        filter = arg.substr(15);
      }
    }
    for (char& c : filter) {
      if (c == '/' || c == '*' || c == ':') c = '_';
    }
    return std::string(folder) + "/" + name + "." + (filter.empty() ? "all" : filter) + ".txt";
  }();
  return path;
}

// One line: its kind ("send", "recv", "call", "outcome"), a stream number that tells the
// connections of one test apart, and the text with its line breaks escaped.
inline void record(std::string_view kind, int stream, std::string_view text) {
  const std::string& path = corpus_file();
  if (path.empty()) return;
  static std::mutex mutex;
  std::string line = std::string(kind) + " " + std::to_string(stream) + " ";
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      line += "\\\\";
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard lock(mutex);
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// A number for each new stream of this process.
inline int next_stream() {
  static std::mutex mutex;
  static int count = 0;
  std::lock_guard lock(mutex);
  return ++count;
}

}  // namespace support::corpus
