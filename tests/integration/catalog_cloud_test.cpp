// The NimbusWay profile catalog as the slicer interface uses it: signed out, listing and rating
// against the fake service, then packages imported into the real store and published back.
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "cloud_testing.hpp"
#include "platform/child_process.hpp"

namespace cloud_test::catalog_cloud_test {
namespace {

// Each test scripts the fake service first, with a snapshot, a package, an asset or a fixed reply
// for one route, and then calls a `catalog.*` method through the session. The outcome is checked
// on up to three sides: the reply or error text, the requests the fake recorded, and the JSON
// files under the user profile folder. The test data is built in layers, a preset document inside
// an item inside a package, so a test can spoil one layer and leave the others valid. Within a
// test the order of calls matters, because later steps use presets stored and routes replaced by
// earlier ones.
constexpr const char* kSystemFilament = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01";
constexpr const char* kSystemMachine = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01";
constexpr const char* kSystemProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";
constexpr const char* kSystemExtruder = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01";
// The `kSystem` ids above name presets the store already holds, so the tests use them as parents
// and as things an import must not replace. The two ids here are absent until a package brings
// them, so a user file under one of them shows that an import wrote it.
constexpr const char* kCloudFilament = "0b8e7a52-1111-4c1d-9e2a-5d8b0f4a1c11";
constexpr const char* kCloudMachine = "0b8e7a52-2222-4c1d-9e2a-5d8b0f4a1a22";

// Builds a complete preset document. A null `inherits` has to become a JSON null explicitly, since
// a JSON string cannot be built from a null pointer. A filament gets `filament_type` "PLA", which
// the publish test later finds as `material` in the request body. Other kinds get an empty object,
// to which a test can add keys such as `extruder_slots`.
json preset_doc(const std::string& id, const std::string& kind, const std::string& source,
                const std::string& name, const char* inherits) {
  return json{{"schema_version", 2},
              {"id", id},
              {"kind", kind},
              {"source", source},
              {"vendor_id", "vantrel"},
              {"display_name", name},
              {"version", 1},
              {"bundle_version", ""},
              {"inherits_id", inherits ? json(inherits) : json(nullptr)},
              {"derived_from", nullptr},
              {"values", kind == "Filament" ? json{{"filament_type", "PLA"}} : json::object()},
              {"locks", json::object()},
              {"created_at", "2026-10-30T00:00:00Z"},
              {"updated_at", "2026-10-30T00:00:00Z"}};
}

// Wraps a document as a package entry. `id` is passed apart from the content so that the two can
// be made to disagree. `kind` is lower case here ("filament") but capitalised inside the document
// ("Filament"). The name is read before `content` is moved from, which holds because a braced list
// is evaluated from left to right.
json item(const std::string& id, const std::string& kind, const std::string& role, json content) {
  return json{{"preset_uuid", id},
              {"kind", kind},
              {"role", role},
              {"source", "user"},
              {"name", content.value("display_name", "")},
              {"content", std::move(content)}};
}

// Builds the package manifest. The default model name is padded with spaces and in mixed case on
// purpose, so an import that stored it unchanged would fail the checks on the stored presets. The
// key is derived from the uuid: "pkg-1" gives "key-pkg-1", which the import reply returns as
// `package_key`.
json package(const std::string& uuid, const std::string& name, json presets,
             json assets = json::array(), const std::string& model = "  QIDI X-Max 4 ") {
  return json{{"uuid", uuid},
              {"scope", "filament"},
              {"key", "key-" + uuid},
              {"name", name},
              {"vendor_id", "vantrel"},
              {"printer_model_key", model},
              {"version", 1},
              {"revision", 1},
              {"presets", std::move(presets)},
              {"assets", std::move(assets)}};
}

// Gives the digest as 64 lower-case hex digits, two for each of the 32 bytes. The zero padding
// matters: byte 5 must become "05", or the text would be shorter and no longer match a digest of
// the same bytes written in full.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

class CatalogCloud : public IdentityCloud {
 protected:
  // `kind` is the lower-case folder name, as in a package item. Tests read this path to see what
  // was stored, and check that it does not exist to prove that an import wrote nothing.
  fs::path user_file(const char* kind, const std::string& id) {
    return data() / "profiles" / "user" / kind / (id + ".json");
  }
  // Sets or clears the holder in the single lock row from a separate sqlite3 process, so the agent
  // meets the lock as state in its database and not through a call of its own.
  void apply_lock(bool held) {
    const std::string statement = held ? "UPDATE apply_lock SET held_by = 'test' WHERE id = 1"
                                       : "UPDATE apply_lock SET held_by = NULL WHERE id = 1";
    // The timeout lets sqlite3 wait up to 5000 ms for a busy database, where it would otherwise
    // fail at once if another process were writing.
    auto ran = platform::run_child(
        {.argv = {"sqlite3", "-cmd", ".timeout 5000", (data() / "agent.db").string(), statement}});
    // `ran` is tested before it is dereferenced, because the child may not have started. A failed
    // ASSERT leaves only this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(ran && platform::exited_cleanly(*ran));
  }
};

// No `sign_in()` here. The two error codes show the order of the checks: well-formed arguments get
// as far as -32001, while malformed ones are answered with -32602 although nobody is signed in.
TEST_F(CatalogCloud, SignedOutAndBadArgumentsSendNothing) {
  Session& s = session();
  const std::string signed_out = "-32001 not signed in (call agent.identity.signIn first)";
  EXPECT_EQ(s.error("catalog.list_profiles"), signed_out);
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", "p"}}), signed_out);
  EXPECT_EQ(s.error("catalog.rate_profile", json{{"package_uuid", "p"}, {"stars", 5}}), signed_out);
  // 0 and 6 lie just outside the range 1-5. 5.0 is refused although it equals 5, because it is a
  // floating-point JSON number and the check is on the type as well as the value; "5" fails for
  // the same reason.
  for (const json& stars : {json(5.0), json(-1), json(0), json(6), json("5"), json(2.5)}) {
    EXPECT_EQ(s.error("catalog.rate_profile", json{{"package_uuid", "p"}, {"stars", stars}}),
              "-32602 'stars' must be an integer 1-5")
        << stars;
  }
  // Both arguments are wrong here, 9 being out of range too, and the error names the package: its
  // id is checked before the stars. In the next call an id of the wrong type, the number 7, is
  // reported as missing.
  EXPECT_EQ(s.error("catalog.rate_profile", json{{"stars", 9}}), "-32602 missing 'package_uuid'");
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", 7}}),
            "-32602 missing 'package_uuid'");
  EXPECT_EQ(s.error("catalog.publish_filament_profile"), "-32602 missing 'preset_uuid'");
  EXPECT_EQ(s.error("catalog.search"), "-32601 not implemented: catalog.search");
  // This has to stay last, as it covers every call above: none of them reached the service.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CatalogCloud, ListingAndRating) {
  sign_in();
  Session& s = session();
  // The entry has no `is_own` and carries an unknown field, `extra`. The reply must fill in false
  // for the first and drop the second, so entries are rebuilt from known fields and not passed
  // through as received.
  cloud_.set_catalog_snapshot(
      R"({"version":7,"packages":[{"uuid":"u","scope":"filament","key":"k","name":"n",)"
      R"("vendor_id":"v","version":1,"revision":2,"rating_avg":4,"extra":true}]})");
  json listed = s.result("catalog.list_profiles", json{{"q", "  pla "}});
  EXPECT_EQ(listed["version"], 7);
  ASSERT_EQ(listed["packages"].size(), 1u);
  EXPECT_EQ(listed["packages"][0]["rating_avg"], 4.0);
  EXPECT_EQ(listed["packages"][0]["is_own"], false);
  EXPECT_FALSE(listed["packages"][0].contains("extra"));
  // Blank by Unicode's white space (ideographic and no-break spaces among it): no query.
  for (const json& q : {json("   "), json("\u3000\u00a0\t"), json(5)}) {
    s.result("catalog.list_profiles", json{{"q", q}});
  }
  // Four requests: one with a real query and three from the loop. The real query arrives with its
  // spaces intact, so blankness only decides whether a query is sent and does not trim it. The
  // number 5 is not a string and counts as no query.
  auto lists = cloud_.requests_to("/v1/profiles/snapshot");
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].param("q"), "  pla ");
  for (std::size_t i = 1; i < lists.size(); ++i) EXPECT_EQ(lists[i].query, "") << i;
  EXPECT_EQ(lists[0].header("authorization").value_or(""), "Bearer " + idp_.last_access_token());
  // "Bearer " is 7 characters long, so `substr(7)` leaves the bare token for the identity provider
  // to check.
  EXPECT_TRUE(idp_.token_valid(lists[0].header("authorization").value_or("").substr(7)));

  cloud_.route("/v1/profiles/snapshot", support::FakeNimbusWay::json_reply(401, "expired"));
  EXPECT_EQ(s.error("catalog.list_profiles"),
            "-32603 internal: profile fetch failed: server returned 401: expired");
  // A 200 reply can still fail. The body is 7 characters long and the missing field is noticed at
  // its closing brace, hence column 7; the body itself is quoted in the error.
  cloud_.route("/v1/profiles/snapshot", support::FakeNimbusWay::json_reply(200, R"({"v":1})"));
  EXPECT_EQ(
      s.error("catalog.list_profiles"),
      "-32603 internal: profile fetch failed: decode error: missing field `version` at line 1 "
      "column 7; body={\"v\":1}");

  // An id full of URL syntax. Each slash must become %2F and the question mark %3F; sent raw, the
  // id would split into several path segments and start a query string.
  EXPECT_EQ(s.result("catalog.rate_profile", json{{"package_uuid", "a/../b?c"}, {"stars", 5}}),
            json::parse(R"({"my_rating":5,"rating_avg":5.0,"rating_count":1})"));
  auto rated = cloud_.requests_to("/v1/profiles/a");
  ASSERT_EQ(rated.size(), 1u);
  // The id stays one path segment: no other route of the service is reached.
  EXPECT_EQ(rated[0].target, "/v1/profiles/a%2F..%2Fb%3Fc/rating");
  EXPECT_EQ(rated[0].body, R"({"stars":5})");
  struct Case {
    int status;
    std::string error;
  };
  // 403, 404 and 429 each have a text of their own, and 404 is reported as a bad parameter
  // (-32602) because the package id no longer names anything. 500 shows the fallback, which
  // carries the status number but, unlike a failed listing, not the body.
  for (const auto& c :
       std::vector<Case>{{403, "-32029 You can't rate your own profile"},
                         {404, "-32602 This profile is no longer available"},
                         {429, "-32603 internal: Too many ratings — try again later"},
                         {500, "-32603 internal: rating failed: server returned 500"}}) {
    cloud_.route("/v1/profiles/p/rating", support::FakeNimbusWay::json_reply(c.status, "{}"));
    EXPECT_EQ(s.error("catalog.rate_profile", json{{"package_uuid", "p"}, {"stars", 1}}), c.error);
  }
}

// The steps build on each other: publishing needs the filament stored by the first import, and the
// derived preset of the second package has that same filament as its parent.
TEST_F(CatalogCloud, ImportThenPublish) {
  sign_in();
  Session& s = session();
  json filament = preset_doc(kCloudFilament, "Filament", "user", "Cloud PLA", kSystemFilament);
  json machine = preset_doc(kCloudMachine, "Machine", "user", "Cloud X-Max", kSystemMachine);
  // Calls itself a user preset but carries the id of a shipped machine. Stored as it stands, it
  // would put a user file under a system id.
  json shipped_over = preset_doc(kSystemMachine, "Machine", "user", "Rewritten", nullptr);
  cloud_.put_catalog_package(
      "pkg-1",
      package("pkg-1", "Cloud pack",
              json::array({item(kCloudFilament, "filament", "primary", filament),
                           item(kSystemFilament, "filament", "ancestor",
                                preset_doc(kSystemFilament, "Filament", "system", "Old", nullptr)),
                           item(kSystemMachine, "machine", "primary", shipped_over),
                           item(kCloudMachine, "machine", "primary", machine)}))
          .dump());

  // Not refused while a bundle operation holds the apply lock (an apply that rewrites the
  // presets holds the store's writes off instead). The existing ancestor and the shipped machine
  // are kept; two records are written.
  apply_lock(true);
  EXPECT_EQ(s.result("catalog.import_profile", json{{"package_uuid", "pkg-1"}}),
            json::parse(R"({"imported_presets":2,"package_key":"key-pkg-1",)"
                        R"("package_uuid":"pkg-1"})"));
  apply_lock(false);
  json stored_filament = json::parse(read(user_file("filament", kCloudFilament)));
  // The documents in the package name no printer. The import takes the model from the package,
  // trims and lower-cases it, and writes it as a list of compatible models on the filament but as
  // a single `printer_model` on the machine.
  EXPECT_EQ(stored_filament["compatible_printer_models"], json::array({"qidi x-max 4"}));
  EXPECT_EQ(stored_filament["source_package"],
            json::parse(R"({"uuid":"pkg-1","name":"Cloud pack"})"));
  json stored_machine = json::parse(read(user_file("machine", kCloudMachine)));
  EXPECT_EQ(stored_machine["printer_model"], "qidi x-max 4");
  EXPECT_FALSE(fs::exists(user_file("machine", kSystemMachine)));

  json published =
      s.result("catalog.publish_filament_profile", json{{"preset_uuid", kCloudFilament}});
  EXPECT_EQ(published, json::parse(R"({"key":"pub.Cloud PLA","name":"Cloud PLA",)"
                                   R"("scope":"filament","uuid":"pub-1"})"));
  auto posts = cloud_.requests_to("/v1/profiles");
  // The publish is the latest request, so it is the last in the list whatever earlier requests for
  // paths under the same prefix were also matched.
  const auto& post = posts.back();
  ASSERT_EQ(post.method, "POST");
  json body = json::parse(post.body);
  EXPECT_EQ(body["material"], "PLA");
  // The call gave only the preset's id. Optional fields with nothing to send are left out of the
  // body altogether, not sent as null or empty.
  EXPECT_FALSE(body.contains("vendor"));
  EXPECT_FALSE(body.contains("description"));
  // The filament goes out together with the system preset it inherits from, the primary one first.
  // The parent keeps the source "system".
  ASSERT_EQ(body["presets"].size(), 2u);
  EXPECT_EQ(body["presets"][0]["role"], "primary");
  EXPECT_EQ(body["presets"][0]["preset_uuid"], kCloudFilament);
  EXPECT_EQ(body["presets"][0]["content"]["id"], kCloudFilament);
  EXPECT_FALSE(body["presets"][0].contains("physics"));
  EXPECT_EQ(body["presets"][1]["role"], "ancestor");
  EXPECT_EQ(body["presets"][1]["source"], "system");
  EXPECT_EQ(body["presets"][1]["preset_uuid"], kSystemFilament);

  // Three refusals at different stages: a preset that exists but is of the wrong kind, text that
  // does not parse as a UUID, and a well-formed UUID that the store does not hold.
  EXPECT_EQ(s.error("catalog.publish_filament_profile", json{{"preset_uuid", kSystemProcess}}),
            "-32602 only filament presets can be published");
  EXPECT_EQ(s.error("catalog.publish_filament_profile", json{{"preset_uuid", "x"}}),
            "-32602 invalid preset_uuid: invalid character: found `x` at 1");
  EXPECT_EQ(s.error("catalog.publish_filament_profile",
                    json{{"preset_uuid", "0b8e7a52-9999-4c1d-9e2a-5d8b0f4a1c11"}}),
            "-32602 preset not found: 0b8e7a52-9999-4c1d-9e2a-5d8b0f4a1c11");
  // A preset derived from another local user preset is not publishable alone.
  const std::string derived = "0b8e7a52-4444-4c1d-9e2a-5d8b0f4a1c44";
  cloud_.put_catalog_package(
      "pkg-2",
      package("pkg-2", "Derived",
              json::array({item(derived, "filament", "primary",
                                preset_doc(derived, "Filament", "user", "Child", kCloudFilament))}))
          .dump());
  // The package does not contain the parent, `kCloudFilament`. It is in the store already, from
  // the first import.
  s.result("catalog.import_profile", json{{"package_uuid", "pkg-2"}});
  EXPECT_EQ(s.error("catalog.publish_filament_profile", json{{"preset_uuid", derived}}),
            "-32602 can't publish: this preset is derived from another local preset — publish a "
            "preset that inherits directly from a system preset, or save it as a new preset "
            "without a parent");
  // Replaces the publish route for the rest of the test, so it comes last. The preset is the one
  // published successfully above, which leaves the service's 400 as the only cause of the error.
  cloud_.route("/v1/profiles", support::FakeNimbusWay::json_reply(400, "{}"));
  EXPECT_EQ(s.error("catalog.publish_filament_profile", json{{"preset_uuid", kCloudFilament}}),
            "-32603 internal: This profile couldn't be published: invalid data");
}

// A package for a printer whose model name is not in Latin letters: the machine and the filament
// it brings must still fit each other when a slice is resolved with them.
TEST_F(CatalogCloud, PackageForANonLatinModelSlicesOnItsOwnPrinter) {
  sign_in();
  Session& s = session();
  const std::string extruder_id = "0b8e7a52-5555-4c1d-9e2a-5d8b0f4a1e55";
  json filament = preset_doc(kCloudFilament, "Filament", "user", "Форма PLA", kSystemFilament);
  json extruder = preset_doc(extruder_id, "Extruder", "user", "Форма 0.4", kSystemExtruder);
  json machine = preset_doc(kCloudMachine, "Machine", "user", "Форма", kSystemMachine);
  // The machine refers to its extruder by id. The slice request further down names no extruder, so
  // this slot is what brings it into the result.
  machine["values"]["extruder_slots"] = json::array({extruder_id});
  cloud_.put_catalog_package(
      "forma", package("forma", "Форма",
                       json::array({item(kCloudFilament, "filament", "primary", filament),
                                    item(extruder_id, "extruder", "primary", extruder),
                                    item(kCloudMachine, "machine", "primary", machine)}),
                       json::array(), " ФОРМА 1\u00a0")
                   .dump());
  // All three ids are new to the store, so all three presets are counted.
  EXPECT_EQ(s.result("catalog.import_profile", json{{"package_uuid", "forma"}})["imported_presets"],
            3);
  // " ФОРМА 1" with a no-break space at the end must become "форма 1". Lower-casing only ASCII
  // letters would leave the capitals, and trimming only ASCII spaces would leave the last
  // character. The machine, filament and extruder must all get the same text, because they are
  // matched by it.
  EXPECT_EQ(json::parse(read(user_file("machine", kCloudMachine)))["printer_model"], "форма 1");
  EXPECT_EQ(json::parse(read(user_file("filament", kCloudFilament)))["compatible_printer_models"],
            json::array({"форма 1"}));
  EXPECT_EQ(json::parse(read(user_file("extruder", extruder_id)))["compatible_printer_models"],
            json::array({"форма 1"}));

  // The process preset is a shipped one; the machine and the filament come from the package. Each
  // list in the answer must hold exactly one entry, so neither imported preset is dropped as
  // incompatible.
  json once =
      s.result("profile.resolve_slice_once", json{{"presets",
                                                   {{"machine_preset_id", kCloudMachine},
                                                    {"process_preset_id", kSystemProcess},
                                                    {"filament_preset_id", kCloudFilament}}}});
  EXPECT_EQ(once["presets"]["machine"]["id"], kCloudMachine);
  ASSERT_EQ(once["presets"]["filaments"].size(), 1u) << once["presets"];
  EXPECT_EQ(once["presets"]["filaments"][0]["id"], kCloudFilament);
  ASSERT_EQ(once["presets"]["extruders"].size(), 1u) << once["presets"];
  EXPECT_EQ(once["presets"]["extruders"][0]["id"], extruder_id);
}

TEST_F(CatalogCloud, RefusedPackagesStoreNothing) {
  sign_in();
  Session& s = session();
  const std::string other = "0b8e7a52-3333-4c1d-9e2a-5d8b0f4a1c33";
  json bad_physics =
      item(other, "filament", "primary", preset_doc(other, "Filament", "user", "Bad PLA", nullptr));
  // `physics` sits on the item, beside the document and not inside it. A plain string there is not
  // acceptable physics data, and it makes the import refuse the whole package.
  bad_physics["physics"] = "soft";
  cloud_.put_catalog_package("bad", package("bad", "Bad pack", json::array({bad_physics})).dump());
  // `rfind` with position 0 returns 0 only if the error starts with this text. What follows is the
  // detail of the validation failure, which the test leaves open.
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", "bad"}})
                .rfind("-32602 package \"Bad pack\" not imported: its filament physics failed "
                       "validation — Bad PLA (physics: ",
                       0),
            0u);
  // A document whose id is not the item's would overwrite another preset.
  cloud_.put_catalog_package(
      "swap",
      package("swap", "Swap",
              json::array({item(other, "filament", "primary",
                                preset_doc(kCloudFilament, "Filament", "user", "S", nullptr))}))
          .dump());
  EXPECT_EQ(
      s.error("catalog.import_profile", json{{"package_uuid", "swap"}}),
      "-32602 package \"Swap\" not imported: preset " + other + " holds a document of another id");
  // Both ids are checked, the item's and the one inside the document, since a mistaken import
  // could have written under either. The first check also covers the "bad" package, which used the
  // same id.
  EXPECT_FALSE(fs::exists(user_file("filament", other)));
  EXPECT_FALSE(fs::exists(user_file("filament", kCloudFilament)));

  // An asset that is not what the manifest announced is refused after the presets are stored.
  json machine = preset_doc(kCloudMachine, "Machine", "user", "Cloud X-Max", kSystemMachine);
  cloud_.put_catalog_package(
      "assets", package("assets", "With bed",
                        json::array({item(kCloudMachine, "machine", "primary", machine)}),
                        json::array({json{{"preset_uuid", kCloudMachine},
                                          {"kind", "bed_model"},
                                          {"size_bytes", 3},
                                          {"sha256", "00"},
                                          {"mime", "model/stl"}}}))
                    .dump());
  // "abc" is 3 bytes long, as the manifest says, so the size matches and the announced hash "00"
  // alone causes the refusal.
  cloud_.put_catalog_asset("assets", kCloudMachine, "bed_model", "abc");
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", "assets"}}),
            std::string("-32603 internal: asset bed_model of preset ") + kCloudMachine +
                " differs from the package manifest (size or SHA-256)");
  // The failure does not undo the import: the machine stays in the store without its bed model.
  // The single recorded asset request shows that the download is not tried again after the
  // mismatch.
  EXPECT_TRUE(fs::exists(user_file("machine", kCloudMachine)));
  EXPECT_EQ(cloud_.requests_to("/v1/profiles/assets/assets/").size(), 1u);
}

TEST_F(CatalogCloud, BedAssetsOfAnImportedMachine) {
  sign_in();
  Session& s = session();
  const std::string stl = "solid bed\nendsolid bed\n";
  json machine = preset_doc(kCloudMachine, "Machine", "user", "Cloud X-Max", kSystemMachine);
  // Publishes the same machine with one asset of the given kind. Size and hash are computed from
  // the bytes actually served, so the integrity check passes and the kind is the only thing that
  // differs between the two uses.
  auto with_asset = [&](const std::string& uuid, const std::string& kind) {
    cloud_.put_catalog_package(
        uuid,
        package(uuid, "Bed", json::array({item(kCloudMachine, "machine", "primary", machine)}),
                json::array({json{{"preset_uuid", kCloudMachine},
                                  {"kind", kind},
                                  {"size_bytes", stl.size()},
                                  {"sha256", sha256_hex(stl)},
                                  {"mime", "model/stl"}}}))
            .dump());
    cloud_.put_catalog_asset(uuid, kCloudMachine, kind, stl);
  };
  with_asset("bed", "bed_model");
  EXPECT_EQ(s.result("catalog.import_profile", json{{"package_uuid", "bed"}})["imported_presets"],
            1);
  json stored = json::parse(read(user_file("machine", kCloudMachine)));
  // The manifest calls the asset `bed_model`, but the stored machine refers to it as
  // `bed_visual_model_asset` in its values. The two names are not interchangeable, as the next
  // package shows.
  ASSERT_TRUE(stored["values"].contains("bed_visual_model_asset")) << stored;
  // The listing's name of the kind is not one the import attaches.
  with_asset("listed-kind", "bed_visual_model_asset");
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", "listed-kind"}}),
            "-32603 internal: unsupported bed asset kind: bed_visual_model_asset");
  // A shipped machine preset takes no asset.
  json shipped = preset_doc(kSystemMachine, "Machine", "system", "X", nullptr);
  // The preset list is empty, so this package brings nothing but an asset aimed at a machine
  // already in the store. Size and hash are right here too, which leaves the system scope of the
  // target as the reason for the refusal.
  cloud_.put_catalog_package("shipped", package("shipped", "Shipped", json::array(),
                                                json::array({json{{"preset_uuid", kSystemMachine},
                                                                  {"kind", "bed_model"},
                                                                  {"size_bytes", stl.size()},
                                                                  {"sha256", sha256_hex(stl)},
                                                                  {"mime", "model/stl"}}}))
                                            .dump());
  cloud_.put_catalog_asset("shipped", kSystemMachine, "bed_model", stl);
  EXPECT_EQ(s.error("catalog.import_profile", json{{"package_uuid", "shipped"}}),
            "-32603 internal: import asset: invalid scope for operation: machine user preset "
            "required for asset import");
}

}  // namespace
}  // namespace cloud_test::catalog_cloud_test
