/*
 * Checks how declared records are written and read, both straight through text and through a Value
 * tree. Each small struct gives a Shape that lists its fields with their options, and the generic
 * read and write functions work from that table. Many tests run the same input through both
 * routes, because these differ on purpose in key order, repeated keys, error positions and which
 * of two faults is found first. Expected errors are compared as whole strings, so a change in
 * wording fails here too.
 */
#include "record/record.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "record/enums.hpp"
#include "record/json.hpp"
#include "shapes.hpp"

namespace record {
namespace {

// A plain record of three kinds of field: a string, an enumeration written as its text, and an
// optional one that has no option and so is written as null when empty.
struct Status {
  std::string printer_id;
  PrinterState state = PrinterState::Idle;
  std::optional<std::string> error;
  // The record shapes below are tables, a field a line: clang-format would align each
  // field to its list's brace.
  // clang-format off
  static const Shape& record_shape() {
    using R = Status;
    // The shape is a function-local static, built on the first call and shared by later ones, so
    // the reference returned stays valid.
    static const auto s = Shape::record<R>("Status", {
        field("printer_id", &R::printer_id), field("state", &R::state), field("error", &R::error)});
    return s;
  }
};

// The two routes give different key orders for one record. The tree sorts its keys, so "error"
// comes first, while the direct text follows the field list and puts "error" last.
TEST(RecordWrite, ValueTreeSortsKeysAndTextKeepsDeclarationOrder) {
  Status s{"p1", PrinterState::Printing, std::nullopt};
  EXPECT_EQ(to_compact(to_value(s)), "{\"error\":null,\"printer_id\":\"p1\",\"state\":\"printing\"}");
  EXPECT_EQ(to_text(s), "{\"printer_id\":\"p1\",\"state\":\"printing\",\"error\":null}");
  EXPECT_EQ(to_text(s, true),
            "{\n  \"printer_id\": \"p1\",\n  \"state\": \"printing\",\n  \"error\": null\n}");
}

// Covers the options for a field without a value: note disappears when empty, tags disappears when
// the list is empty and may be missing on reading, and ratio has no option.
struct Sparse {
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<float> ratio;
  DateTime at;
  Uuid id;
  static const Shape& record_shape() {
    using R = Sparse;
    static const auto s = Shape::record<R>("Sparse", {
        field("note", &R::note, omit_none), field("tags", &R::tags, defaulted, omit_empty),
        field("ratio", &R::ratio), field("at", &R::at), field("id", &R::id)});
    return s;
  }
};

TEST(RecordWrite, AbsentValuesAreLeftOutOrNullAsDeclared) {
  Sparse s;
  // The second argument is nanoseconds: 250,000,000 of them show as .250 after the seconds.
  s.at = DateTime::from_unix(1714557600, 250'000'000);
  // The id is given in capitals and must come out in lower case.
  s.id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(to_compact(to_value(s)),
            "{\"at\":\"2024-05-01T10:00:00.250Z\",\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
            "\"ratio\":null}");
  s.note = "n";
  s.tags = {"a"};
  // The float is widened to a double before it's written, so the text shows 0.800000011920929 and
  // not 0.8.
  s.ratio = 0.8f;
  EXPECT_EQ(to_compact(to_value(s)),
            "{\"at\":\"2024-05-01T10:00:00.250Z\",\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
            "\"note\":\"n\",\"ratio\":0.800000011920929,\"tags\":[\"a\"]}");
  // Reads the tree back to show that the time, the id and the list survive the round trip.
  auto back = from_value<Sparse>(to_value(s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->at, s.at);
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->tags, s.tags);
}

struct WithPath {
  std::filesystem::path path;
  static const Shape& record_shape() {
    static const auto s = Shape::record<WithPath>("WithPath", {field("path", &WithPath::path)});
    return s;
  }
};

// A file path may hold bytes that aren't UTF-8, which JSON text can't carry. The write then
// returns an error in place of a partial or altered record, both as a tree and as text.
TEST(RecordWrite, APathThatIsNotUtf8FailsTheWholeWrite) {
  WithPath ok{"/tmp/é"};
  EXPECT_EQ(to_text(ok), "{\"path\":\"/tmp/é\"}");
  // Built from a std::string, so the byte 0xff reaches the path unchanged.
  WithPath bad{std::string("/tmp/\xff")};
  auto v = write_value(bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(write_text(bad).has_value());
}

// The name of the tag's key depends on the type: "type" for one, "kind" for the other. In direct
// text the tag comes first, while in a tree it's sorted among the other keys.
TEST(RecordWrite, TaggedValuesCarryTheirTag) {
  examples::AdaptiveAction a{examples::NotifyOperator{"check"}};
  EXPECT_EQ(to_compact(to_value(a)), "{\"message\":\"check\",\"type\":\"NotifyOperator\"}");
  EXPECT_EQ(to_text(a), "{\"type\":\"NotifyOperator\",\"message\":\"check\"}");
  examples::Attachment img{examples::ImageAttachment{"image/png", "AA=="}};
  EXPECT_EQ(to_compact(to_value(img)), "{\"data\":\"AA==\",\"kind\":\"image\",\"mime\":\"image/png\"}");
  auto back = from_value<examples::Attachment>(to_value(img));
  ASSERT_TRUE(back.has_value());
  // std::get throws when another alternative is held, so this line also checks that the tag chose
  // the right one.
  EXPECT_EQ(std::get<examples::ImageAttachment>(back->value).mime, "image/png");
}

struct Orientation {
  double yaw = 0;
  static const Shape& record_shape() {
    static const auto s = Shape::record<Orientation>("Orientation", {field("yaw", &Orientation::yaw)});
    return s;
  }
};
// Gives the path tests a record inside an optional inside a list, so a fault can lie several steps
// down.
struct Part {
  std::string name;
  std::optional<Orientation> orientation;
  static const Shape& record_shape() {
    using R = Part;
    static const auto s = Shape::record<R>("Part", {field("name", &R::name), field("orientation", &R::orientation)});
    return s;
  }
};
// The shape's name differs from the struct's; messages that name a record take it from the shape.
struct PlaceArgs {
  std::vector<Part> parts;
  static const Shape& record_shape() {
    static const auto s = Shape::record<PlaceArgs>("PlacePartsArgs", {field("parts", &PlaceArgs::parts)});
    return s;
  }
};

// The path leads to the deepest place that failed to read. A wrong type is reported at the field
// itself, but a missing field at the record that lacks it: parts[0], or "." when that's the root.
// The last case gives the record as an array, where values match fields by position and the path
// shows an index instead of a name.
TEST(RecordRead, TrackedReadsNameTheInnermostFailingPlace) {
  struct Case {
    std::string_view json;
    std::string_view path;
    std::string_view text;
  } cases[] = {
      {R"({"parts":[{"name":"a"},{"name":"b"},{"name":"c","orientation":"up"}]})",
       "parts[2].orientation", "invalid type: string \"up\", expected struct Orientation"},
      {R"({"parts":[{"name":"a","orientation":{"yaw":"x"}}]})", "parts[0].orientation.yaw",
       "invalid type: string \"x\", expected f64"},
      {R"({"parts":[{}]})", "parts[0]", "missing field `name`"},
      {R"({})", ".", "missing field `parts`"},
      {R"([[{"name":1}]])", "[0][0].name", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = from_value_tracked<PlaceArgs>(*parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().path, c.path) << c.json;
    EXPECT_EQ(r.error().message, c.text) << c.json;
  }
  auto r = from_value_tracked<PlaceArgs>(*parse(R"({"parts":[{"name":1}]})"));
  EXPECT_EQ(r.error().tracked_text(), "parts[0].name: invalid type: integer `1`, expected a string");
}

// Holds records under names chosen by the sender, so that such a name becomes a step in the path.
struct Named {
  std::map<std::string, Orientation> by_name;
  static const Shape& record_shape() {
    static const auto s = Shape::record<Named>("Named", {field("by_name", &Named::by_name)});
    return s;
  }
};

// A text that names what the caller sent (a string, a variant's name, a key, a map's key in the
// path) quotes its first few hundred bytes and an ellipsis, never the megabytes it may hold.
TEST(RecordRead, TextsQuoteAnExcerptOfALongValue) {
  const std::string huge(1 << 20, 'q');
  // The filler is a one-byte letter, so the cut falls exactly at kExcerptBytes. The three bytes
  // added are the ellipsis in UTF-8.
  const std::string cut = std::string(base::kExcerptBytes, 'q') + "\xe2\x80\xa6";
  // The extra pair of braces around the part makes "parts" an array with one object; without it
  // the pairs themselves would become an object.
  auto as_string = from_value_tracked<PlaceArgs>(
      Value{{"parts", {{{"name", "a"}, {"orientation", huge}}}}});
  EXPECT_EQ(as_string.error().tracked_text(), "parts[0].orientation: invalid type: string \"" +
                                                  cut + "\", expected struct Orientation");
  // The name is just as long but valid, so the message must quote the orientation that failed.
  EXPECT_EQ(from_text<PlaceArgs>(R"({"parts":[{"name":")" + huge + R"(","orientation":")" + huge +
                                 R"("}]})")
                .error()
                .message,
            "invalid type: string \"" + cut + "\", expected struct Orientation");
  EXPECT_EQ(parse_enum<PresetSource>(huge).error(),
            "unknown variant `" + cut + "`, expected `system` or `user`");
  // This record refuses unknown fields, so the sender's key itself ends up in the message and has
  // to be cut, by either route.
  EXPECT_EQ(from_text<examples::OpenUrl>(R"({")" + huge + R"(":1})").error().message,
            "unknown field `" + cut + "`, expected `url`");
  EXPECT_EQ(from_value<examples::OpenUrl>(Value{{huge, 1}}).error().message,
            "unknown field `" + cut + "`, expected `url`");
  auto keyed = from_value_tracked<Named>(Value{{"by_name", {{huge, {{"yaw", "x"}}}}}});
  // Just the long key is shortened; the steps around it, by_name and yaw, stay whole.
  EXPECT_EQ(keyed.error().tracked_text(),
            "by_name." + cut + ".yaw: invalid type: string \"x\", expected f64");
}

TEST(RecordRead, TextAndValueDifferOnlyWhereTheyMust) {
  // Repeated keys: text refuses a declared one, a value never sees it.
  auto text = from_text<examples::OpenUrl>("{\"url\":\"a\",\n \"url\":\"b\"}");
  ASSERT_FALSE(text.has_value());
  // Column 6 on the second line is the closing quote of the repeated key: the fault is raised
  // before the second value is read.
  EXPECT_EQ(text.error().text(), "duplicate field `url` at line 2 column 6");
  // parse has already dropped the first "url", so the record reader sees a single key holding "b".
  EXPECT_EQ(from_value<examples::OpenUrl>(*parse("{\"url\":\"a\",\"url\":\"b\"}"))->url, "b");
  // Faults: text reports the first in the document, a value the first key in byte order.
  auto doc = from_text<examples::PrinterAddParams>("{\"name\":1,\"address\":2}");
  // Both members are wrong. The text has name first, so its 1 is reported.
  EXPECT_EQ(doc.error().message, "invalid type: integer `1`, expected a string");
  auto val = from_value<examples::PrinterAddParams>(*parse("{\"name\":1,\"address\":2}"));
  // In the tree "address" sorts before "name", so the 2 is met first.
  EXPECT_EQ(val.error().message, "invalid type: integer `2`, expected a string");
}

struct Bounded {
  AtMost<Status, 3> items;
  static const Shape& record_shape() {
    using R = Bounded;
    static const auto s = Shape::record<R>("Bounded", {field("items", &R::items, defaulted)});
    return s;
  }
};

// A bounded list is taken up to its bound; past it the bound is the error, whatever the elements
// past it hold: a value tree is refused before any element is read, a text at the first element
// too many.
TEST(RecordRead, ABoundedListIsRefusedPastItsBound) {
  // 33 characters long, which the columns in the table below depend on.
  const std::string ok = R"({"printer_id":"p","state":"idle"})";
  const std::string junk = "17";
  // Joins ready-made JSON texts into the record's list. Nothing is checked or quoted, so an
  // element can be wrong on purpose.
  const auto list = [](std::vector<std::string> items) {
    std::string out = R"({"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  const std::string bound = "invalid length, expected at most 3 elements";
  // Column 112 is the comma before the fourth element: 10 characters of opening, three elements of
  // 33 and their commas. It stays the same whether that element is valid, is 17, or has more after
  // it. When the first element is the bad one, text fails on it at column 12, while the tree is
  // counted first and reports the bound.
  const struct {
    std::string text;
    std::string from_text;   // empty: read
    std::string from_value;  // empty: read
  } cases[] = {
      {list({}), "", ""},
      {list({ok, ok, ok}), "", ""},
      {list({ok, ok, ok, ok}), bound + " at line 1 column 112", bound},
      {list({ok, ok, ok, junk}), bound + " at line 1 column 112", bound},
      {list({junk, ok, ok, ok}), "invalid type: integer `17`, expected struct Status at line 1 column 12",
       bound},
      {list({ok, ok, ok, ok, ok, ok}), bound + " at line 1 column 112", bound},
  };
  for (const auto& c : cases) {
    auto text = from_text<Bounded>(c.text);
    // A successful read turns into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(text ? std::string() : text.error().text(), c.from_text) << c.text;
    auto value = from_value<Bounded>(*parse(c.text));
    EXPECT_EQ(value ? std::string() : value.error().text(), c.from_value) << c.text;
  }
  EXPECT_EQ(from_text<Bounded>(list({ok, ok, ok}))->items.size(), 3u);
  // Written as any list.
  Bounded b;
  b.items = std::vector<Status>(2, Status{"p", PrinterState::Idle, std::nullopt});
  // The bound leaves no trace in the output: it's a plain array, with the empty error written as
  // null.
  EXPECT_EQ(to_text(b), R"({"items":[{"printer_id":"p","state":"idle","error":null},)"
                        R"({"printer_id":"p","state":"idle","error":null}]})");
}

// One map has string names and the other UUID names, since a UUID name has to be converted and can
// fail by itself.
struct BoundedMaps {
  AtMostEntries<std::map<std::string, Status>, 2> by_name;
  AtMostEntries<std::map<Uuid, std::string>, 2> by_id;
  static const Shape& record_shape() {
    using R = BoundedMaps;
    static const auto s = Shape::record<R>(
        "BoundedMaps", {field("by_name", &R::by_name, defaulted), field("by_id", &R::by_id, defaulted)});
    return s;
  }
};

// A bounded map as a bounded list: taken up to its bound, past it the bound is the error, whatever
// the members past it hold, from a value tree before any member is read (even a name that is no
// UUID), from a text at the first member too many.
TEST(RecordRead, ABoundedMapIsRefusedPastItsBound) {
  const std::string ok = R"({"printer_id":"p","state":"idle"})";
  const std::string bound = "invalid length, expected at most 2 entries";
  const std::string id1 = "10000000-0000-4000-8000-000000000001";
  const std::string id2 = "10000000-0000-4000-8000-000000000002";
  const std::string id3 = "10000000-0000-4000-8000-000000000003";
  // The bound is reported at the closing quote of the third name, column 91 or 134, before the
  // value after it is read. The last case shows that the count is also checked before the name is
  // converted: "no" isn't a UUID, yet the error is the bound, at column 100.
  const struct {
    std::string text;
    std::string from_text;   // empty: read
    std::string from_value;  // empty: read
  } cases[] = {
      {R"({"by_name":{}})", "", ""},
      {R"({"by_name":{"a":)" + ok + R"(,"b":)" + ok + "}}", "", ""},
      {R"({"by_name":{"a":)" + ok + R"(,"b":)" + ok + R"(,"c":)" + ok + "}}",
       bound + " at line 1 column 91", bound},
      {R"({"by_name":{"a":)" + ok + R"(,"b":)" + ok + R"(,"c":17}})", bound + " at line 1 column 91",
       bound},
      {R"({"by_name":{"a":17,"b":)" + ok + R"(,"c":)" + ok + "}}",
       "invalid type: integer `17`, expected struct Status at line 1 column 18", bound},
      {R"({"by_id":{")" + id1 + R"(":"x",")" + id2 + R"(":"y"}})", "", ""},
      {R"({"by_id":{")" + id1 + R"(":"x",")" + id2 + R"(":"y",")" + id3 + R"(":"z"}})",
       bound + " at line 1 column 134", bound},
      {R"({"by_id":{")" + id1 + R"(":"x",")" + id2 + R"(":"y","no":"z"}})",
       bound + " at line 1 column 100", bound},
  };
  for (const auto& c : cases) {
    auto text = from_text<BoundedMaps>(c.text);
    EXPECT_EQ(text ? std::string() : text.error().text(), c.from_text) << c.text;
    auto value = from_value<BoundedMaps>(*parse(c.text));
    EXPECT_EQ(value ? std::string() : value.error().text(), c.from_value) << c.text;
  }
  // The input has no by_id. The field is defaulted, so the read succeeds and the map is left
  // empty; without an option to omit it, it's written back as {}.
  auto read = from_text<BoundedMaps>(R"({"by_name":{"a":)" + ok + R"(,"b":)" + ok + "}}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->by_name.size(), 2u);
  EXPECT_EQ(read->by_name.at("b").printer_id, "p");
  // Written as any map.
  EXPECT_EQ(to_text(*read), R"({"by_name":{"a":{"printer_id":"p","state":"idle","error":null},)"
                            R"("b":{"printer_id":"p","state":"idle","error":null}},"by_id":{}})");
}

// Uses UUIDs for both names and values, so that a fault in either can be told apart by its
// position.
struct Renames {
  std::map<Uuid, Uuid> moves;
  static const Shape& record_shape() {
    using R = Renames;
    static const auto s = Shape::record<R>("Renames", {field("moves", &R::moves, defaulted)});
    return s;
  }
};

// Names of a UUID map read as UUIDs in any spelling; the later of two spellings of one id wins,
// as in the text; a name that does not read fails where it ends, before its value is looked at.
TEST(RecordRead, UuidNamedMaps) {
  const std::string a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string b = "10000000-0000-4000-8000-000000000003";
  const std::string c = "10000000-0000-4000-8000-000000000004";
  // Capitals and the urn:uuid: prefix both stand for the id in a. The two names therefore land on
  // one entry, and c, which comes later, replaces b.
  auto read = from_text<Renames>(R"({"moves":{"67E55044-10B1-426F-9247-BB680E5FE0C8":")" + b +
                                 R"(","urn:uuid:)" + a + R"(":")" + c + R"("}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->moves, (std::map<Uuid, Uuid>{{*Uuid::parse(a), *Uuid::parse(c)}}));
  EXPECT_EQ(to_compact(to_value(*read)), R"({"moves":{")" + a + R"(":")" + c + R"("}})");
  EXPECT_EQ(to_text(*read), R"({"moves":{")" + a + R"(":")" + c + R"("}})");

  // In the first case column 16 is the closing quote of "nope"; the value 1 would be wrong too but
  // isn't reached. In the second the name is good and the one-character value fails at its own
  // end, column 52.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"moves":{"nope":1}})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 16"},
      {R"({"moves":{")" + a + R"(":"b"}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 1 at "
       "line 1 column 52"},
  };
  for (const auto& r : refused) {
    auto got = from_text<Renames>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().text(), r.error);
  }
  auto value = from_value<Renames>(*parse(R"({"moves":{"nope":1}})"));
  ASSERT_FALSE(value);
  // A tree keeps no positions, so the same message comes without a line and column.
  EXPECT_EQ(value.error().text(), "UUID parsing failed: invalid character: found `n` at 1");
}
// clang-format on

TEST(RecordRead, ListReservationIsCappedWhateverTheArrayClaims) {
  // A list of 200k small texts reads fine; the reservation cap only bounds the first reserve.
  Value v = Value::array();
  for (int i = 0; i < 200'000; ++i) v.push_back("x");
  auto r = from_value<std::vector<std::string>>(std::move(v));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 200'000u);
  // Allows for a vector that doubles its room as it grows, which can leave the capacity at up to
  // twice the number of elements.
  EXPECT_LE(r->capacity() * sizeof(std::string), 2u * 200'000u * sizeof(std::string));
}

TEST(RecordRead, PlainEnumerationsAndTheirTexts) {
  EXPECT_EQ(enum_text(JobState::Canceled), "canceled");
  EXPECT_EQ(enum_text(FilamentSystemKind::QidiBox), "qidi-box");
  EXPECT_EQ(enum_text(SourceLayer::LibslicrDefault), "libslicr_default");
  // The same text is valid in two enumerations; the type asked for decides which one is read.
  EXPECT_EQ(parse_enum<SettingScope>("Machine"), SettingScope::Machine);
  EXPECT_EQ(parse_enum<PresetKind>("Machine"), PresetKind::Machine);
  // With two variants the message joins them with "or". The longer list below uses "one of" and
  // commas, in a fixed order that this test holds in place.
  EXPECT_EQ(parse_enum<PresetSource>("vendor").error(),
            "unknown variant `vendor`, expected `system` or `user`");
  auto fm = parse_enum<FailureMode>("x").error();
  EXPECT_EQ(fm,
            "unknown variant `x`, expected one of `stringing`, `bed_adhesion_failure`, `warping`, "
            "`under_extrusion`, `over_extrusion`, `layer_separation`, `blob`, `pillowing`, "
            "`ghosting_ringing`, `sagging_overhangs`, `nozzle_clog`, `dimensional_accuracy`, "
            "`surface_finish`, `support_removal_difficulty`, `toolchange_ooze`, "
            "`wrong_material_settings`, `fan_cooling_insufficient`, `chamber_control_fault`");
  // Lock levels are compared by order, so moving an enumerator would change which lock counts as
  // the stronger one.
  EXPECT_LT(LockLevel::UserLocked, LockLevel::CalibrationOnly);
  EXPECT_EQ(setting_type_title(SettingType::VecVec2), "VecVec2");
}

}  // namespace
}  // namespace record

namespace record {
namespace {

TEST(RecordNamedValues, FieldIdentifierAndRejectedValue) {
  const Shape& open_url = examples::OpenUrl::record_shape();
  EXPECT_EQ(identify_field(open_url, "url"), 0u);
  // Field names are matched by exact case, and this shape refuses a name it doesn't know.
  EXPECT_EQ(identify_field(open_url, "URL").error(), "unknown field `URL`, expected `url`");
  const Shape& url_params = examples::UrlParams::record_shape();
  // The other shape accepts the unknown name and returns an index for it instead of an error.
  EXPECT_EQ(identify_field(url_params, "URL"), 1u);  // skipped
  RejectedValue r{"k", "src_k", "v", RejectReason::PhysicalOnly,
                  "k is written by physical calibration only"};
  // The reason is written as its enumeration text, and the keys come out sorted because the result
  // is a tree.
  EXPECT_EQ(to_compact(write_rejected_value(r)),
            "{\"detail\":\"k is written by physical calibration only\",\"key\":\"k\","
            "\"reason\":\"physical_only\",\"source_key\":\"src_k\",\"value\":\"v\"}");
  // The result has two layers: the outer one says whether the text could be read, the inner one
  // whether there was a value. A lone null reads well and leaves the inner layer empty.
  EXPECT_EQ(read_optional_json_value(" null ")->has_value(), false);
  // A null inside an array is an ordinary element and stays. The two stars take off the two
  // layers.
  EXPECT_EQ(to_compact(**read_optional_json_value("[1, null]")), "[1,null]");
  // A literal cut short counts as text that ended too early, reported at its last character.
  EXPECT_EQ(read_optional_value<std::string>("nul").error().text(),
            "EOF while parsing a value at line 1 column 3");
  // The integers in the array are accepted and come back as doubles.
  EXPECT_EQ(read_number_array<2>(*parse("[200,220]"))->at(1), 220.0);
}

}  // namespace
}  // namespace record
