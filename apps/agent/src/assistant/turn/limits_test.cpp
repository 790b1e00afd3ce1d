// Result cutting (against a reference that writes every probe out), message sizes, picture
// pruning and history trimming.
#include "assistant/turn/limits.hpp"

#include <random>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "record/json.hpp"

namespace assistant::turn {
namespace {

using json = nlohmann::json;

// The cutting written plainly: every probe builds the cut copy and writes it out.
namespace naive {
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

std::size_t size(const json& v) { return base::count_code_points(record::to_compact(v)); }

// Walks the tree depth first and records the path and size of each array that has elements, an
// outer array before those inside it. Empty arrays are left out, so one emptied in a round of
// limit() is not picked again. The recursion shares p, so each push needs its pop.
void collect(const json& v, Path& p, std::vector<std::pair<Path, std::size_t>>& out) {
  if (v.is_array() && !v.empty()) {
    out.emplace_back(p, size(v));
    for (std::size_t i = 0; i < v.size(); ++i) {
      p.emplace_back(i);
      collect(v[i], p, out);
      p.pop_back();
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      p.emplace_back(it.key());
      collect(it.value(), p, out);
      p.pop_back();
    }
  }
}

// Follows the first n steps; n below p.size() gives an enclosing container. The path must exist in
// root, because operator[] on a mutable object inserts a missing key.
json& at(json& root, const Path& p, std::size_t n) {
  json* v = &root;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto* k = std::get_if<std::string>(&p[i])) {
      v = &(*v)[*k];
    } else {
      v = &(*v)[std::get<std::size_t>(p[i])];
    }
  }
  return *v;
}

json cut(json copy, const Path& p, std::size_t k, std::size_t u) {
  json& a = at(copy, p, p.size());
  a.erase(a.begin() + static_cast<long>(k), a.end());
  // Trailing index steps are skipped to reach the last object key, and the object holding that key
  // gets the counter. For the path rows, 3, cells, 0 that is the object rows[3], with the counter
  // beside cells.
  std::size_t n = p.size();
  while (n > 0 && std::holds_alternative<std::size_t>(p[n - 1])) --n;
  if (n > 0) {
    json& host = at(copy, p, n - 1);
    if (host.is_object()) {
      // Stays 0 unless the old counter is a whole number of zero or more, stored signed or
      // unsigned; json(3) is signed and passes the second test.
      std::uint64_t prev = 0;
      if (host.contains("truncated")) {
        const json& t = host["truncated"];
        if (t.is_number_unsigned()) prev = t.get<std::uint64_t>();
        if (t.is_number_integer() && t.get<std::int64_t>() >= 0) prev = t.get<std::uint64_t>();
      }
      host["truncated"] = prev + (u - k);
    }
  }
  return copy;
}

// Cuts the largest array, round after round, until the value fits. A round that does not return
// has emptied its array, so the candidates run out and the loop ends.
json limit(const json& value, std::size_t limit) {
  const std::size_t n = size(value);
  if (n <= limit) return value;
  // A bare array has no object to hold the counter, so it is wrapped under "items" before cutting.
  json copy = value.is_array() ? json{{"items", value}} : value;
  for (;;) {
    std::vector<std::pair<Path, std::size_t>> cands;
    Path p;
    collect(copy, p, cands);
    if (cands.empty()) break;
    std::size_t best = 0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      // Accepting equality makes the later of two arrays of the same size the one that is cut.
      if (cands[i].second >= cands[best].second) best = i;
    }
    const Path path = cands[best].first;
    const std::size_t u = at(copy, path, path.size()).size();
    // Finds the largest count that fits. Rounding mid up is needed: with hi == lo + 1, rounding
    // down would give mid == lo and never advance. lo stays 0 even when the emptied array is still
    // too much.
    std::size_t lo = 0, hi = u;
    while (lo < hi) {
      std::size_t mid = (lo + hi + 1) / 2;
      if (size(cut(copy, path, mid, u)) <= limit) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    copy = cut(copy, path, lo, u);
    if (size(copy) <= limit) return copy;
  }
  return json{{"error", fmt::format("the result is too large to show ({} characters, limit {}); "
                                    "ask for less",
                                    n, limit)}};
}
}  // namespace naive

json parse(std::string_view s) { return *record::parse(s); }

TEST(LimitResultTest, CasesOfTheCut) {
  json rows = json::array();
  for (int i = 0; i < 5000; ++i) rows.push_back(json{{"i", i}});
  const json with_rows{{"note", "short"}, {"rows", rows}};
  const json cut = limit_result(with_rows, 20000);
  EXPECT_LE(json_size(cut), 20000u);
  EXPECT_EQ(cut["truncated"], 5000 - cut["rows"].size());
  EXPECT_EQ(cut["note"], "short");
  EXPECT_EQ(json_size(limit_result(with_rows, 100000)), json_size(with_rows));

  json arr = json::array();
  while (json_size(arr) < 25000) arr.push_back("abcdefghij");
  const json items = limit_result(arr, 20000);
  ASSERT_TRUE(items.contains("items"));
  EXPECT_EQ(items["truncated"], arr.size() - items["items"].size());

  // A string offers no array to cut, so the error object comes back; 30002 is 30000 letters plus
  // two quotes.
  EXPECT_EQ(
      record::to_compact(limit_result(json(std::string(30000, 'a')), 20000)),
      R"({"error":"the result is too large to show (30002 characters, limit 20000); ask for less"})");

  // Exactly at the limit: unchanged.
  json exact = json::array();
  // The 4 stands for two brackets and two quotes, so the text has exactly 19998 characters.
  exact.push_back(std::string(19998 - 4, 'x'));
  ASSERT_EQ(json_size(exact), 19998u);
  EXPECT_EQ(limit_result(exact, 19998), exact);
  // The counter adds to a whole number and replaces anything else.
  for (auto [before, want] :
       std::vector<std::pair<json, std::uint64_t>>{{json(3), 3}, {json("x"), 0}, {json(-2), 0}}) {
    json v{{"a", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, {"truncated", before}};
    // With 3 before, four elements stay and the counter becomes 3 + 6 = 9, 29 characters in all; a
    // fifth element would make 31.
    json out = limit_result(v, 30);
    EXPECT_EQ(out["truncated"].get<std::uint64_t>(), want + (10 - out["a"].size())) << before;
  }
}

TEST(LimitResultTest, MatchesTheReferenceOnManyShapes) {
  std::mt19937 rng(7);
  std::function<json(int)> gen = [&](int depth) -> json {
    // Past depth 3 just the three scalar kinds are drawn, which ends the recursion.
    const int kind = static_cast<int>(rng() % (depth > 3 ? 3 : 6));
    switch (kind) {
      case 0: return json(static_cast<std::uint64_t>(rng() % 100000));
      case 1: {
        // Multi-byte characters and escapes count as the written text does.
        static const char* pieces[] = {"a", "я", "\"", "\n", "\x01", "€"};
        std::string s;
        const int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) s += pieces[rng() % 6];
        return json(s);
      }
      case 2: return json(std::string("ключ") + std::to_string(rng() % 10));
      case 3: {
        json a = json::array();
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) o[fmt::format("k{}", rng() % 8)] = gen(depth + 1);
        if (rng() % 5 == 0) o["truncated"] = json(static_cast<int>(rng() % 5) - 2);
        return o;
      }
    }
  };
  for (int i = 0; i < 400; ++i) {
    const json v = gen(0);
    const std::size_t n = json_size(v);
    ASSERT_EQ(n, naive::size(v));
    // A limit of 0 ends in the error object, n - 1 is missed by a single character, and n must
    // return the value unchanged.
    for (std::size_t lim : {std::size_t{0}, n / 4, n / 2, n - (n ? 1 : 0), n}) {
      ASSERT_EQ(record::to_compact(limit_result(v, lim)), record::to_compact(naive::limit(v, lim)))
          << record::to_compact(v) << " limit " << lim;
    }
  }
}

TEST(LimitResultTest, EqualArraysCutTheLaterFirst) {
  json a = json::array();
  for (int i = 0; i < 20; ++i) a.push_back(10000 + i);
  const json v{{"a", a}, {"b", a}};
  // One character too many: the counter itself adds 14, so dropping two numbers (12 characters) is
  // not enough; three (18) go, and b keeps 17.
  const json out = limit_result(v, json_size(v) - 1);
  EXPECT_EQ(out["a"].size(), 20u);
  EXPECT_LT(out["b"].size(), 20u);
  EXPECT_GT(out["b"].size(), 0u);
}

// The text part comes first, so picture i stands at content[i + 1].
json picture_message(int pictures) {
  json content = json::array({json{{"text", "t"}, {"type", "text"}}});
  for (int i = 0; i < pictures; ++i) {
    content.push_back(json{{"image_url", {{"url", fmt::format("data:image/png;base64,{}", i)}}},
                           {"type", "image_url"}});
  }
  return json{{"content", content}, {"role", "user"}};
}

std::vector<std::size_t> pictures_left(const std::vector<json>& messages) {
  std::vector<std::size_t> out;
  for (const auto& m : messages) {
    std::size_t c = 0;
    if (m["content"].is_array()) {
      for (const auto& p : m["content"]) c += p["type"] == "image_url";
    }
    out.push_back(c);
  }
  return out;
}

TEST(PrunePicturesTest, TheTurnsOwnPicturesComeFirstThenTheNewest) {
  std::vector<json> m{picture_message(2), picture_message(2), picture_message(2),
                      picture_message(2)};
  // The turn's message 0 takes two of the four places; the other two go to message 3, the newest.
  EXPECT_EQ(pictures_left(prune_pictures(m, 0)), (std::vector<std::size_t>{2, 0, 0, 2}));
  // The turn's own pictures all stay even above kPictureBudget, and later messages then keep none.
  m[0] = picture_message(5);
  EXPECT_EQ(pictures_left(prune_pictures(m, 0)), (std::vector<std::size_t>{5, 0, 0, 0}));
  // Older pictures of one message go first, replaced in place by the note.
  std::vector<json> one{picture_message(0), picture_message(6)};
  // Six pictures for four places: content[1] and content[2] become notes, content[3] is the first
  // to survive.
  auto pruned = prune_pictures(one, 0);
  EXPECT_EQ(pictures_left(pruned), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(pruned[1]["content"][1]["text"], kPictureOmitted);
  EXPECT_EQ(pruned[1]["content"][3]["type"], "image_url");
  EXPECT_EQ(pruned[1]["content"].size(), 7u);
  // No turn message in the list: four in all.
  EXPECT_EQ(pictures_left(prune_pictures(m, 9)), (std::vector<std::size_t>{0, 0, 2, 2}));
}

json user(std::string text) { return json{{"content", text}, {"role", "user"}}; }

std::vector<json> values(const std::vector<SharedMessage>& shared) {
  std::vector<json> out;
  for (const auto& m : shared) out.push_back(*m);
  return out;
}

// Pruning the conversation itself, request after request, gives what pruning a fresh copy of it
// would give each time.
TEST(RequestMessagesTest, PruningInPlaceSendsWhatACopyWould) {
  const int batches[] = {3, 0, 1, 4, 2, 0, 6, 1};
  for (const std::size_t own : {0u, 2u, 5u}) {
    std::vector<json> plain{picture_message(2), user("earlier"), picture_message(own)};
    Conversation c = start_conversation({plain[0], plain[1]});
    c.messages.push_back(plain[2]);
    for (int n : batches) {
      // plain keeps all its pictures, since prune_pictures works on a copy, while c carries the
      // pruning of earlier rounds along. With own 2 and batches 3, 0, 1, both sides end the third
      // round with one picture of the first batch and the newest one.
      plain.push_back(picture_message(n));
      c.messages.push_back(plain.back());
      EXPECT_EQ(values(request_messages(c)), trim_history(prune_pictures(plain, 2), 2))
          << "own " << own << ", after a batch of " << n;
    }
  }
}

TEST(RequestMessagesTest, RequestsShareThePicturesAndPruningReleasesThem) {
  Conversation c;
  c.messages.push_back(user("go"));
  c.messages.push_back(picture_message(4));
  auto first = request_messages(c);
  auto second = request_messages(c);
  ASSERT_EQ(second.size(), 2u);
  // Both requests carry the one copy of the pictures the conversation holds.
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(first[1], c.messages.share(1));
  const auto& url = (*first[1])["content"][1]["image_url"]["url"];
  EXPECT_EQ(url.get_ref<const std::string&>().data(),
            c.messages[1]["content"][1]["image_url"]["url"].get_ref<const std::string&>().data());
  second.clear();
  // Four newer pictures push these out; the request already made keeps what it carried.
  c.messages.push_back(picture_message(4));
  std::weak_ptr<const json> pruned = first[1];
  // first still holds the four-picture message, so pruning has to give the conversation a new
  // message and leave the old object untouched; the two counts below show both.
  auto third = request_messages(c);
  EXPECT_EQ(pictures_left(values(third)), (std::vector<std::size_t>{0, 0, 4}));
  EXPECT_EQ(pictures_left(values(first)), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(third[2], c.messages.share(2));
  // Once the last request that carried them is gone, so are the pictures.
  first.clear();
  EXPECT_TRUE(pruned.expired());
  // Held by no request, a message is pruned where it stands.
  third.clear();
  c.messages.push_back(picture_message(4));
  // No request holds this message now; a changed address after the next request would mean that
  // pruning made a needless copy.
  const json* where = &c.messages[2];
  EXPECT_EQ(pictures_left(values(request_messages(c))), (std::vector<std::size_t>{0, 0, 0, 4}));
  EXPECT_EQ(&c.messages[2], where);
}

TEST(TrimHistoryTest, DropsOnlyHistoryUpToAPersonsMessage) {
  std::vector<json> m;
  // Length reminders have the role user but do not count as words of the person.
  for (int i = 0; i < 500; ++i) {
    m.push_back(i % 2 ? json{{"content", "a"}, {"role", "assistant"}}
                      : user(std::string(kLengthReminder)));
  }
  m[120] = user("person");
  // At least 100 messages must go to reach 400. The first message of the person from there on is
  // 120, so 500 - 120 = 380 stay.
  auto out = trim_history(m, 480);
  ASSERT_EQ(out.size(), 380u);
  EXPECT_EQ(out.front(), user("person"));
  // Without a person's message in the history all of it goes, leaving the turn's 500 - 480 = 20.
  m[120] = user(std::string(kLengthReminder));
  EXPECT_EQ(trim_history(m, 480).size(), 20u);
  // A history that fits is sent whole, whatever its first message.
  std::vector<json> small{json{{"content", "x"}, {"role", "assistant"}}, user("y")};
  EXPECT_EQ(trim_history(small, 1).size(), 2u);
  // Characters count too.
  std::vector<json> big{user(std::string(600000, 'a')), user(std::string(600000, 'b')), user("c")};
  // 1200001 characters exceed the limit of 1000000; without the first message 600001 are left.
  EXPECT_EQ(trim_history(big, 2).size(), 2u);
  EXPECT_FALSE(request_fits(big));
}

TEST(MessageSizeTest, CountsTheTextsAModelReads) {
  EXPECT_EQ(message_size(user("привет")), 6u);
  EXPECT_EQ(message_size(picture_message(3)), 1u);
  // The arguments "{}", the tool name "slice" and the id "c1" count; the other fields do not.
  EXPECT_EQ(
      message_size(parse(
          R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"slice"},"id":"c1","type":"function"}]})")),
      2u + 5u + 2u);
  EXPECT_EQ(message_size(parse(R"({"content":"{}","role":"tool","tool_call_id":"c1"})")), 4u);
  EXPECT_EQ(message_size(parse(R"({"content":"x","role":"system"})")), 0u);
}

}  // namespace
}  // namespace assistant::turn
