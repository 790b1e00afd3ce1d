#pragma once
// Removing personal data from texts before they leave the machine in a report: the user's home
// folder, e-mail addresses, IPv4 addresses and ".local" host names. The scrubbers know no
// secrets: tokens and keys must never reach a log line or a report in the first place.
#include <functional>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace telemetry {

// Every occurrence of the home folder ($HOME, else the password entry; a trailing "/" dropped)
// becomes "<HOME>". A home of "/" or an unknown one changes nothing.
std::string scrub_home_dir(std::string_view text);

// scrub_home_dir, then "<EMAIL>", "<IP>" (any four dotted groups of 1 to 3 digits) and "<HOST>"
// (the label directly before ".local", the following delimiter kept).
std::string scrub_text(std::string_view text);

// Every text inside the value scrubbed; keys, numbers, booleans and null unchanged.
record::Value scrub_value(const record::Value& value);

// A copy of the value with every text, at any depth, replaced by `map` of it; keys, numbers,
// booleans and null unchanged.
record::Value map_texts(const record::Value& value,
                        const std::function<std::string(std::string_view)>& map);

// The home folder scrub_home_dir replaces; empty when it replaces nothing.
std::string home_folder_text();

}  // namespace telemetry
