#pragma once
// Every request record by its name, for the record-probe command: JSON text in, the record as
// the agent reads it written back (compact, keys sorted) or the exact reading error out.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace requests {

struct ProbeKind {
  std::string_view name;  // the C++ record name, e.g. "PrintSubmitParams"
  // As the agent reads the record: the text is parsed into a value tree and read from it, as
  // the RPC session and router do; CoSigner and IndexMeta, which the bundle code reads straight
  // from a file's text, are read from the text.
  std::expected<std::string, std::string> (*run)(std::string_view json_text);
  // The two modes of the record-probe command, one line out each (the record written back, or
  // the error text): straight from the text, and text -> value -> record.
  std::string (*from_text)(std::string_view json_text);
  std::string (*from_value)(std::string_view json_text);
};

// In name order.
const std::vector<ProbeKind>& probe_kinds();
const ProbeKind* find_probe_kind(std::string_view name);

}  // namespace requests
