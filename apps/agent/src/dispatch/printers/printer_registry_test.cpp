/*
 * Calls the registry methods by name through the ArmsTest fixture and compares their JSON answers,
 * or the code and text that outcome makes of an error. Rewording an error message in the methods
 * therefore breaks tests here. Where a test needs a state the registry methods do not produce,
 * such as an older added_at, a key reference or a dropped table, it edits the store with sql. Many
 * tests then read the printers back through list, so the stored row is checked as well as the
 * answer.
 */
#include "dispatch/printers/printer_registry.hpp"

#include "base/ulid.hpp"
#include "core/keystore.hpp"
#include "dispatch/arms_testing.hpp"
#include "printer/controller.hpp"

namespace dispatch::printers {
namespace {

using nlohmann::json;
using testing::outcome;

class PrinterRegistry : public testing::ArmsTest {
 protected:
  // Both helpers go through ok, so they are for calls expected to succeed; expected errors use
  // outcome(call(...)) instead.
  json add(json params) { return ok("agent.printer.add", std::move(params)); }
  json list() { return ok("agent.printer.list")["printers"]; }
};

// Covers params that are null, an array of the wrong length, an object lacking a required field,
// and a field of the wrong type. An array is read by position, hence the length error for one
// element where four are expected.
TEST_F(PrinterRegistry, AddRefusesUnreadableParamsWithTheReaderText) {
  struct Case {
    json params;
    const char* message;
  } cases[] = {
      {json(), "invalid type: null, expected struct PrinterAddParams"},
      {json::array({"a"}), "invalid length 1, expected struct PrinterAddParams with 4 elements"},
      {json{{"name", "P"}}, "missing field `address`"},
      {json{{"name", "P"}, {"address", "127.0.0.1:7125"}, {"kind", nullptr}},
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("agent.printer.add", c.params)),
              std::string("-32602 invalid params: ") + c.message)
        << c.params.dump();
  }
  // None of the refused calls may have left a row behind.
  EXPECT_TRUE(list().empty());
}

TEST_F(PrinterRegistry, AddInsertsThenRenamesTheSameAddressKeepingIdKindAndTime) {
  // Without a kind the printer becomes "klipper", and an empty camera URL is stored as null.
  json first = add({{"name", "P"}, {"address", "127.0.0.1:7125"}, {"camera_url", ""}});
  EXPECT_TRUE(base::is_ulid(first["id"].get<std::string>())) << first;
  EXPECT_EQ(first["kind"], "klipper");
  EXPECT_TRUE(first["camera_url"].is_null());
  EXPECT_TRUE(first["api_key_keystore_ref"].is_null());

  json second = add({{"name", "Renamed"},
                     {"address", "127.0.0.1:7125"},
                     {"kind", "vantrel"},
                     {"camera_url", "http://cam"}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["name"], "Renamed");
  // The second add asked for another kind. For a known address add changes the name and camera URL
  // but not the kind; ensure_from_cloud does that.
  EXPECT_EQ(second["kind"], "klipper");
  EXPECT_EQ(second["added_at"], first["added_at"]);
  EXPECT_EQ(second["camera_url"], "http://cam");

  // An empty camera URL on a later add leaves the stored one alone.
  json third = add({{"name", "Renamed"}, {"address", "127.0.0.1:7125"}, {"camera_url", ""}});
  EXPECT_EQ(third["camera_url"], "http://cam");
  // Three adds of one address make one row.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(PrinterRegistry, ListGivesPrinterRecordsInAddedOrder) {
  // The array shows that list ignores its params: it answers normally, here with no printers.
  EXPECT_EQ(ok("agent.printer.list", json::array({1, 2})), json({{"printers", json::array()}}));
  json a = add({{"name", "A"}, {"address", "127.10.0.1"}});
  // There is no WHERE, so this has to run while A is the only row. Moving A back by 10 keeps it
  // ahead of B even if both are added at the same clock value. The test stores no key under the
  // reference: the flag below is expected from the column alone.
  sql("UPDATE printers SET added_at = added_at - 10, api_key_keystore_ref = "
      "'01ARZ3NDEKTSV4RRFFQ69G5FAV'");
  json b = add({{"name", "B"}, {"address", "127.10.0.2"}, {"camera_url", "http://cam"}});
  json printers = list();
  ASSERT_EQ(printers.size(), 2u);
  // The whole record is compared, so a new field, or the key reference itself leaking into it,
  // fails here. The expected time is the one add returned, less the 10 taken off above.
  EXPECT_EQ(printers[0], json({{"id", a["id"]},
                               {"name", "A"},
                               {"address", "127.10.0.1"},
                               {"kind", "klipper"},
                               {"camera_url", nullptr},
                               {"has_saved_api_key", true},
                               {"added_at", a["added_at"].get<std::int64_t>() - 10},
                               {"connected", false},
                               {"state", nullptr}}));
  EXPECT_EQ(printers[1]["id"], b["id"]);
  EXPECT_EQ(printers[1]["camera_url"], "http://cam");
  EXPECT_EQ(printers[1]["has_saved_api_key"], false);
}

TEST_F(PrinterRegistry, UpdateChangesGivenFieldsAndClearsAnEmptyCameraUrl) {
  json p = add({{"name", "P"}, {"address", "127.10.0.1"}, {"camera_url", "http://cam"}});
  json updated = ok("agent.printer.update",
                    {{"printer_id", p["id"]}, {"address", "127.10.0.9"}, {"camera_url", ""}});
  // The name was not given, so it stays, whereas the camera URL was given as empty and is cleared.
  EXPECT_EQ(updated["name"], "P");
  EXPECT_EQ(updated["address"], "127.10.0.9");
  EXPECT_TRUE(updated["camera_url"].is_null());
  EXPECT_EQ(updated["id"], p["id"]);

  // By position the id comes first and the name second. Unlike for add, the array may stop early:
  // the address left out keeps its value.
  json renamed = ok("agent.printer.update", json::array({p["id"], "New"}));
  EXPECT_EQ(renamed["name"], "New");
  EXPECT_EQ(renamed["address"], "127.10.0.9");

  EXPECT_EQ(outcome(call("agent.printer.update", {{"printer_id", "nope"}, {"name", "X"}})),
            "-33001 not found: nope");
}

// Another printer's address, in its own spelling or another, is refused as invalid params naming
// that printer; the rename that comes with it does not stay behind.
TEST_F(PrinterRegistry, UpdateToAnotherPrintersAddressInAnySpellingChangesNothing) {
  json a = add({{"name", "A"}, {"address", "127.10.0.1"}});
  json b = add({{"name", "B"}, {"address", "127.10.0.2"}});
  // All five mean the same printer: a missing port counts as 7125, and the http scheme, its letter
  // case and a closing slash make no difference.
  for (const std::string address : {"127.10.0.2", "127.10.0.2:7125", "http://127.10.0.2:7125",
                                    "http://127.10.0.2:7125/", "HTTP://127.10.0.2:7125"}) {
    SCOPED_TRACE(address);
    // The message quotes the address as the caller spelled it, not in its normal form.
    EXPECT_EQ(outcome(call("agent.printer.update",
                           {{"printer_id", a["id"]}, {"name", "Changed"}, {"address", address}})),
              "-32602 invalid params: address \"" + address +
                  "\" is already that of printer \"B\" (" + b["id"].get<std::string>() + ")");
    json printers = list();
    // The name sent along with the refused address must not have been stored.
    EXPECT_EQ(printers[0]["name"], "A");
    EXPECT_EQ(printers[0]["address"], "127.10.0.1");
  }
  // Its own address in another spelling is no clash.
  EXPECT_EQ(ok("agent.printer.update",
               {{"printer_id", a["id"]}, {"address", "http://127.10.0.1:7125/"}})["address"],
            "http://127.10.0.1:7125/");
}

// A store that cannot be read or written answers every registry method with the database's own
// text, as an internal failure, and changes nothing.
TEST_F(PrinterRegistry, StoreFailuresAnswerInternalWithTheDatabaseText) {
  // With the table gone every statement on it fails. The params below are all well formed, since
  // they are read first and a bad one would answer -32602 instead.
  sql("DROP TABLE printers");
  const json id = {{"printer_id", "p1"}};
  const json named = {{"name", "P"}, {"address", "127.10.0.1"}};
  struct Case {
    const char* method;
    json params;
  } cases[] = {
      {"agent.printer.list", json()},
      {"agent.printer.add", named},
      {"agent.printer.update", {{"printer_id", "p1"}, {"name", "Q"}}},
      {"agent.printer.remove", id},
      {"agent.printer.forget_api_key", id},
      {"agent.printer.set_camera_url", {{"printer_id", "p1"}, {"camera_url", "http://c"}}},
      {"agent.printer.ensure_from_cloud", named},
      {"agent.camera.subscribe", id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(c.method, c.params)), "-32603 internal: no such table: printers")
        << c.method;
  }
}

// The arms that reach a printer read its row first: an unreadable store answers them the same way.
TEST_F(PrinterRegistry, ArmsThatReachAPrinterAnswerAStoreFailureWithTheDatabaseText) {
  // An empty Env is enough here: passport and set_tool_hotend return from common_start with the
  // store error before they use the controller.
  state_->printer_controller = std::make_shared<printer::controller::Controller>(
      printer::moonraker::Env{}, state_->events.printer_status);
  sql("DROP TABLE printers");
  // The id alone will do even for set_tool_hotend, which needs more: the row is read before its
  // remaining parameters, so the store error comes first.
  for (const char* method :
       {"agent.printer.connect", "agent.printer.passport", "agent.printer.set_tool_hotend"}) {
    EXPECT_EQ(outcome(call(method, {{"printer_id", "p1"}})),
              "-32603 internal: no such table: printers")
        << method;
  }
}

TEST_F(PrinterRegistry, SetCameraUrlStoresOrClears) {
  json p = add({{"name", "P"}, {"address", "127.10.0.1"}});
  EXPECT_EQ(
      ok("agent.printer.set_camera_url", {{"printer_id", p["id"]}, {"camera_url", "http://c"}}),
      json({{"printer_id", p["id"]}, {"camera_url", "http://c"}}));
  EXPECT_EQ(list()[0]["camera_url"], "http://c");
  // An empty URL and an absent one both clear the address here, while an empty one in add leaves a
  // stored URL alone.
  for (json cleared :
       {json{{"printer_id", p["id"]}, {"camera_url", ""}}, json{{"printer_id", p["id"]}}}) {
    EXPECT_EQ(ok("agent.printer.set_camera_url", cleared),
              json({{"printer_id", p["id"]}, {"camera_url", nullptr}}));
    EXPECT_TRUE(list()[0]["camera_url"].is_null());
  }
  // Leaving out camera_url is valid, so the call gets as far as looking up the id.
  EXPECT_EQ(outcome(call("agent.printer.set_camera_url", {{"printer_id", "nope"}})),
            "-33001 not found: nope");
}

TEST_F(PrinterRegistry, RemoveDeletesRowAndSavedKey) {
  json p = add({{"name", "P"}, {"address", "127.10.0.1"}});
  // The key is put into the keystore and tied to the row by hand, as add saves none. The update
  // has no WHERE and relies on this being the only printer.
  const std::string ref =
      keystore::store_with_new_ref(*state_->keystore, std::vector<std::uint8_t>{1, 2, 3});
  sql("UPDATE printers SET api_key_keystore_ref = '" + ref + "'");
  EXPECT_EQ(ok("agent.printer.remove", {{"printer_id", p["id"]}}), json({{"removed", true}}));
  EXPECT_TRUE(list().empty());
  // The key has to leave the keystore along with the row, or it would stay there with nothing
  // referring to it.
  EXPECT_FALSE(keystore::get(*state_->keystore, ref).has_value());
  // A second remove of the same id is an error, not a silent success.
  EXPECT_EQ(outcome(call("agent.printer.remove", {{"printer_id", p["id"]}})),
            "-33001 not found: " + p["id"].get<std::string>());
  EXPECT_EQ(outcome(call("agent.printer.remove", json::object())),
            "-32602 invalid params: missing field `printer_id`");
}

TEST_F(PrinterRegistry, ForgetApiKeyDeletesTheKeyAndClearsTheReference) {
  json p = add({{"name", "P"}, {"address", "127.10.0.1"}});
  const json cleared = {{"printer_id", p["id"]}, {"api_key_cleared", true}};
  // Nothing saved: still cleared.
  EXPECT_EQ(ok("agent.printer.forget_api_key", {{"printer_id", p["id"]}}), cleared);

  const std::string ref =
      keystore::store_with_new_ref(*state_->keystore, std::vector<std::uint8_t>{1, 2, 3});
  sql("UPDATE printers SET api_key_keystore_ref = '" + ref + "'");
  // Shows that the flag was set beforehand, so the false after the call comes from the call.
  EXPECT_EQ(list()[0]["has_saved_api_key"], true);
  EXPECT_EQ(ok("agent.printer.forget_api_key", {{"printer_id", p["id"]}}), cleared);
  EXPECT_EQ(list()[0]["has_saved_api_key"], false);
  // Clearing the reference is not enough: the key itself must be gone too.
  EXPECT_FALSE(keystore::get(*state_->keystore, ref).has_value());

  EXPECT_EQ(outcome(call("agent.printer.forget_api_key", {{"printer_id", "nope"}})),
            "-33001 not found: nope");
}

TEST_F(PrinterRegistry, EnsureFromCloudFindsOrInsertsAndSetsTheKind) {
  // Text of nothing but spaces, tabs or newlines counts as blank, the same as an empty one.
  for (const char* blank : {"", "  ", "\t\n"}) {
    EXPECT_EQ(outcome(call("agent.printer.ensure_from_cloud", {{"name", "C"}, {"address", blank}})),
              "-32602 invalid params: cloud printer has no VPN address yet");
  }
  json inserted =
      ok("agent.printer.ensure_from_cloud", {{"name", "Cloud"}, {"address", "100.64.0.5"}});
  EXPECT_EQ(inserted["kind"], "vantrel");
  EXPECT_TRUE(base::is_ulid(inserted["id"].get<std::string>()));

  // Added as an ordinary printer, so its kind is "klipper" until the next call finds it by
  // address.
  json lan = add({{"name", "LAN"}, {"address", "100.64.0.6"}, {"camera_url", "http://c"}});
  // A null kind counts as absent and gives the default, although add refuses null. Just the kind
  // changes: id, name and camera URL stay as they were.
  json found = ok("agent.printer.ensure_from_cloud",
                  {{"name", "Other name"}, {"address", "100.64.0.6"}, {"kind", nullptr}});
  EXPECT_EQ(found["id"], lan["id"]);
  EXPECT_EQ(found["name"], "LAN");
  EXPECT_EQ(found["kind"], "vantrel");
  EXPECT_EQ(found["camera_url"], "http://c");
  // Index 1 is the LAN printer, the second one added; the new kind is in the store and not merely
  // in the answer.
  EXPECT_EQ(list()[1]["kind"], "vantrel");

  // A kind given explicitly wins over the default, so the same printer can be set back.
  json kept = ok("agent.printer.ensure_from_cloud",
                 {{"name", "x"}, {"address", "100.64.0.6"}, {"kind", "klipper"}});
  EXPECT_EQ(kept["kind"], "klipper");
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(PrinterRegistry, CameraSubscribeTellsWhereTheStreamIs) {
  json p = add({{"name", "P"}, {"address", "127.10.0.1"}});
  const std::string id = p["id"];
  // A printer without a camera URL and an unknown id share the code -33001, and only the text
  // tells them apart.
  EXPECT_EQ(outcome(call("agent.camera.subscribe", {{"printer_id", id}})),
            "-33001 not found: no camera_url configured for printer " + id);
  ok("agent.printer.set_camera_url", {{"printer_id", id}, {"camera_url", "http://cam/stream"}});
  // The URL comes back as stored. Nothing is opened, so the host need not exist.
  EXPECT_EQ(ok("agent.camera.subscribe", {{"printer_id", id}}),
            json({{"printer_id", id}, {"url", "http://cam/stream"}, {"transport", "fmp4-mse"}}));
  EXPECT_EQ(outcome(call("agent.camera.subscribe", {{"printer_id", "nope"}})),
            "-33001 not found: nope");
}

}  // namespace
}  // namespace dispatch::printers
