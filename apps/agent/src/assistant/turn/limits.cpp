/*
 * Keeps JSON results and model requests within size limits, counting code points rather than
 * bytes. limit_result cuts the tails of the largest arrays and leaves a count of what was removed,
 * working out sizes by arithmetic instead of writing the value again for each try.
 * request_messages replaces older pictures with a note and then leaves out messages from the
 * front; prune_pictures and trim_history do the same two steps on plain lists through shared
 * helpers. Messages from turn_start on are never left out, so a trimmed request can still be too
 * large, which request_fits tells.
 */
#include "assistant/turn/limits.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "record/json.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

// Gives the width of the counter before it is written: 0 takes 1 character, 100 takes 3.
std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Quotes and escapes count as well: the key truncated takes 11 characters quoted and 12 with its
// colon.
std::size_t key_size(const std::string& key) {
  std::string q;
  record::append_quoted(q, key);
  return base::count_code_points(q) + 1;  // the colon
}

struct Candidate {
  Path path;
  std::size_t size = 0;
};

// Size of the value; non-empty arrays are collected in pre-order with their sizes.
std::size_t measure(const json& v, Path& path, std::vector<Candidate>* out) {
  if (v.is_object()) {
    // Two braces and one comma between members. {"a":[1,2]} gives 2 + 4 for the key + 5 for the
    // array = 11.
    std::size_t s = 2 + (v.empty() ? 0 : v.size() - 1);
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.emplace_back(it.key());
      s += key_size(it.key()) + measure(it.value(), path, out);
      path.pop_back();
    }
    return s;
  }
  if (v.is_array()) {
    std::size_t slot = 0;
    if (out && !v.empty()) {
      // The slot is taken before the children are visited, so an outer array comes ahead of those
      // inside it. It is kept as an index because the vector may move while they are added.
      slot = out->size();
      out->push_back({path, 0});
    }
    std::size_t s = 2 + (v.empty() ? 0 : v.size() - 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      path.emplace_back(i);
      s += measure(v[i], path, out);
      path.pop_back();
    }
    if (out && !v.empty()) (*out)[slot].size = s;
    return s;
  }
  return base::count_code_points(record::to_compact(v));
}

// Walks only the first steps of the path. The [] of a JSON object inserts a missing key, so the
// path must come from measuring this same value.
json& at(json& root, const Path& path, std::size_t steps) {
  json* v = &root;
  for (std::size_t i = 0; i < steps; ++i) {
    if (auto* key = std::get_if<std::string>(&path[i])) {
      v = &(*v)[*key];
    } else {
      v = &(*v)[std::get<std::size_t>(path[i])];
    }
  }
  return *v;
}

// The object that counts what was cut from the array at `path`: the nearest object around it.
json* counter_host(json& root, const Path& path) {
  // Steps back over trailing indexes to the last key. For the path items, 3, 0 n falls from 3 to
  // 1, and the object that holds items becomes the host; a path of indexes alone has none.
  std::size_t n = path.size();
  while (n > 0 && std::holds_alternative<std::size_t>(path[n - 1])) --n;
  if (n == 0) return nullptr;
  --n;  // the key that holds the array
  json& host = at(root, path, n);
  return host.is_object() ? &host : nullptr;
}

// A member called truncated that is no number, is a fraction or is negative counts as 0, and the
// new count then replaces it.
std::uint64_t previous_count(const json& host) {
  auto it = host.find("truncated");
  if (it == host.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

std::size_t json_size(const nlohmann::json& value) {
  Path path;
  return measure(value, path, nullptr);
}

nlohmann::json limit_result(const nlohmann::json& value, std::size_t limit) {
  const std::size_t n = json_size(value);
  if (n <= limit) return value;
  // A bare array is wrapped so that there is an object to carry the count.
  json copy = value.is_array() ? json{{"items", value}} : value;
  for (;;) {
    std::vector<Candidate> candidates;
    Path scratch;
    const std::size_t total = measure(copy, scratch, &candidates);
    if (candidates.empty()) break;
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      // An outer array is always larger than one inside it and so is cut first; between equals the
      // later one gives way.
      if (candidates[i].size >= candidates[best].size) best = i;
    }
    const Path& path = candidates[best].path;
    json& array = at(copy, path, path.size());
    const std::size_t u = array.size();
    // Prefix sums of the element sizes: the size of the copy with the array cut to k elements
    // follows without writing the copy out again.
    std::vector<std::size_t> prefix(u + 1, 0);
    for (std::size_t i = 0; i < u; ++i) prefix[i + 1] = prefix[i] + json_size(array[i]);
    const std::size_t without_array = total - candidates[best].size;
    json* host = counter_host(copy, path);
    const std::uint64_t before = host ? previous_count(*host) : 0;
    std::size_t old_counter = 0;  // characters the counter member takes now
    if (host) {
      auto it = host->find("truncated");
      if (it != host->end()) old_counter = json_size(*it);
    }
    const bool host_had_counter = host && host->contains("truncated");
    // Take ten elements of 10 characters under items and a limit of 60. Without the array 10
    // characters remain, and the counter adds 14 with its key and comma, so k elements need 25 +
    // 11k: 3 need 58 and 4 need 69. Three stay and truncated becomes 7.
    auto size_at = [&](std::size_t k) {
      std::size_t s = without_array + 2 + prefix[k] + (k ? k - 1 : 0);
      if (host) {
        const std::size_t counter = digits(before + (u - k));
        if (host_had_counter) {
          s = s - old_counter + counter;
        } else {
          s += key_size("truncated") + counter + (host->empty() ? 0 : 1);
        }
      }
      return s;
    };
    std::size_t lo = 0;
    std::size_t hi = u;
    // The search relies on size_at never falling as k grows: an element adds at least one
    // character, and the counter loses at most one digit. Rounding mid up keeps lo = mid from
    // repeating forever.
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (size_at(mid) <= limit) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    const std::size_t k = lo;
    const std::size_t fitted = size_at(k);
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(k), array.end());
    // Adds to the earlier count, so arrays cut under the same object share one total.
    if (host) (*host)["truncated"] = before + (u - k);
    // A miss means that even k = 0 was too large. The array is then empty and no longer a
    // candidate, so each round has fewer to try and the loop ends.
    if (fitted <= limit) return copy;
  }
  // No array is left to cut. The message gives the size of the value as it came in, not of the cut
  // copy.
  return json{
      {"error",
       fmt::format("the result is too large to show ({} characters, limit {}); ask for less", n,
                   limit)}};
}

namespace {

std::size_t chars_of(const json& v) {
  return v.is_string() ? base::count_code_points(v.get_ref<const std::string&>()) : 0;
}

// Gives null for a value that is no object as well as for a missing key, so the callers can read
// messages of any shape without throwing.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::size_t member_chars(const json& o, const char* key) {
  const json* v = member(o, key);
  return v ? chars_of(*v) : 0;
}

bool is_image_part(const json& part) {
  const json* type = member(part, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "image_url";
}

std::size_t image_parts(const json& message) {
  const json* content = member(message, "content");
  if (!content || !content->is_array()) return 0;
  std::size_t c = 0;
  for (const auto& part : *content) c += is_image_part(part) ? 1 : 0;
  return c;
}

}  // namespace

// Counts text only: keys, punctuation and pictures add nothing, and a role other than these three
// gives 0. An assistant message with no content and one call with id c1, name f and arguments {}
// has size 2 + 1 + 2 = 5.
std::size_t message_size(const nlohmann::json& message) {
  const json* role = member(message, "role");
  if (!role || !role->is_string()) return 0;
  const auto& r = role->get_ref<const std::string&>();
  if (r == "assistant") {
    std::size_t s = member_chars(message, "content");
    const json* calls = member(message, "tool_calls");
    if (calls && calls->is_array()) {
      for (const auto& call : *calls) {
        s += member_chars(call, "id");
        if (const json* f = member(call, "function")) {
          s += member_chars(*f, "name") + member_chars(*f, "arguments");
        }
      }
    }
    return s;
  }
  if (r == "user") {
    const json* content = member(message, "content");
    if (!content) return 0;
    if (content->is_array()) {
      std::size_t s = 0;
      for (const auto& part : *content) s += member_chars(part, "text");
      return s;
    }
    return chars_of(*content);
  }
  if (r == "tool") return member_chars(message, "tool_call_id") + member_chars(message, "content");
  return 0;
}

namespace {

// `at(i)` gives message i of a list of `m`.
template <class At>
bool fits(std::size_t m, At at) {
  if (m > kMaxRequestMessages) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < m; ++i) total += message_size(at(i));
  // Both limits include their end value, and request_start must test them the same way.
  return total <= kMaxRequestChars;
}

// How many of each message's earliest pictures give way to the note, from the picture count of
// every message.
std::vector<std::size_t> pictures_to_drop(const std::vector<std::size_t>& counts,
                                          std::size_t turn_start) {
  std::vector<std::size_t> drop(counts.size(), 0);
  std::size_t budget = kPictureBudget;
  if (turn_start < counts.size()) {
    const std::size_t own = counts[turn_start];
    // The message at turn_start is served first and loses no picture. If it alone exceeds the
    // budget, the others get 0; a plain subtraction would wrap round, as the type is unsigned.
    budget = own <= kPictureBudget ? kPictureBudget - own : 0;
  }
  // Goes from newest to oldest. Were the budget 4, with turn_start 2 and counts 3, 1, 1, 1, the
  // turn would take 1, messages 3 and 1 one each, and message 0 would keep 1 and drop 2.
  for (std::size_t i = counts.size(); i-- > 0;) {
    if (i == turn_start) continue;
    const std::size_t keep = std::min(budget, counts[i]);
    budget -= keep;
    drop[i] = counts[i] - keep;
  }
  return drop;
}

// The content must be an array whenever count is above 0, which holds for counts that come from
// image_parts.
void drop_earliest_pictures(json& message, std::size_t count) {
  for (auto& part : message["content"]) {
    if (count == 0) break;
    if (!is_image_part(part)) continue;
    // Replacing frees the picture's data at once.
    part = json{{"text", kPictureOmitted}, {"type", "text"}};
    --count;
  }
}

// Index of the first message a request carries.
template <class At>
std::size_t request_start(std::size_t m, std::size_t turn_start, At at) {
  std::vector<std::size_t> sizes(m);
  std::size_t rest = 0;
  for (std::size_t i = 0; i < m; ++i) rest += sizes[i] = message_size(at(i));
  const std::size_t droppable = std::min(m, turn_start);
  // Looks for the smallest number of messages to leave out. With a limit of 100, sizes 50, 10, 60,
  // 10, 20 and turn_start 4, d = 1 leaves 100 and fits, but is taken only if message 1 passes
  // is_person_message; otherwise d = 2 is tried with 90.
  for (std::size_t d = 0; d < droppable; ++d) {
    if (d > 0) rest -= sizes[d - 1];
    if (m - d <= kMaxRequestMessages && rest <= kMaxRequestChars &&
        (d == 0 || is_person_message(at(d)))) {
      return d;
    }
  }
  // No earlier start was accepted, so everything before the turn goes and the turn itself stays,
  // whatever its size.
  return droppable;
}

}  // namespace

bool request_fits(const std::vector<nlohmann::json>& messages) {
  return fits(messages.size(), [&](std::size_t i) -> const json& { return messages[i]; });
}

bool request_fits(const std::vector<SharedMessage>& messages) {
  return fits(messages.size(), [&](std::size_t i) -> const json& { return *messages[i]; });
}

std::vector<nlohmann::json> prune_pictures(std::vector<nlohmann::json> messages,
                                           std::size_t turn_start) {
  std::vector<std::size_t> counts;
  counts.reserve(messages.size());
  for (const auto& m : messages) counts.push_back(image_parts(m));
  const auto drop = pictures_to_drop(counts, turn_start);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Messages that lose nothing are skipped, which also spares those whose content is not an
    // array.
    if (drop[i] > 0) drop_earliest_pictures(messages[i], drop[i]);
  }
  return messages;
}

std::vector<nlohmann::json> trim_history(std::vector<nlohmann::json> messages,
                                         std::size_t turn_start) {
  const std::size_t start = request_start(
      messages.size(), turn_start, [&](std::size_t i) -> const json& { return messages[i]; });
  if (start > 0)
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(start));
  return messages;
}

// Changes the conversation it is given: replaced pictures are gone from it for later requests too,
// while messages left out at the front stay in it and are missing only from the result.
std::vector<SharedMessage> request_messages(Conversation& conversation) {
  auto& messages = conversation.messages;
  std::vector<std::size_t> counts;
  counts.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) counts.push_back(image_parts(messages[i]));
  const auto drop = pictures_to_drop(counts, conversation.turn_start);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Write access is asked for only where a picture is replaced.
    if (drop[i] > 0) drop_earliest_pictures(messages.writable(i), drop[i]);
  }
  // Must come after the replacement, because the note counts as text in a user message and can
  // move the start.
  const std::size_t start =
      request_start(messages.size(), conversation.turn_start,
                    [&](std::size_t i) -> const json& { return messages[i]; });
  std::vector<SharedMessage> out;
  out.reserve(messages.size() - start);
  for (std::size_t i = start; i < messages.size(); ++i) out.push_back(messages.share(i));
  return out;
}

}  // namespace assistant::turn
