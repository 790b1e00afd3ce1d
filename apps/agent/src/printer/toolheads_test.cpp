// The printer's HTTP side against the fake Moonraker: passport reads, the control service, the
// upload and the object snapshot.
#include "printer/toolheads.hpp"

#include <fstream>

#include <openssl/sha.h>

#include "base/spawn.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/printer_testing.hpp"

namespace printer {
namespace {

using nlohmann::json;
using support::FakeRoute;
using testing::ControllerTest;

// Has to equal, character for character, the target `read_motion_limits` sends, since
// `requests_to` compares whole targets.
const std::string kLimitsQuery =
    "/printer/objects/query?toolhead=max_velocity,max_accel,square_corner_velocity&configfile="
    "settings";

// Built so that each source of a limit shows: the velocity is both live (300) and configured
// (250), the acceleration just live, the corner velocity in neither. Among the sections,
// "extruder_stepper belt" and "extruderX" begin like heads but are none, and "extruder10" tests
// the numeric order.
json limits_reply() {
  return json{{"result",
               {{"status",
                 {{"toolhead", {{"max_velocity", 300}, {"max_accel", 5000}}},
                  {"configfile",
                   {{"settings",
                     {{"printer", {{"max_velocity", 250}}},
                      {"heater_bed", {{"max_temp", 110}}},
                      {"extruder10", {{"nozzle_diameter", 0.6}}},
                      {"extruder", {{"nozzle_diameter", 0.4}, {"max_temp", 300}}},
                      {"extruder1", {{"nozzle_diameter", 0.4}}},
                      {"extruder_stepper belt", {{"x", 1}}},
                      {"extruderX", json::object()}}}}}}}}}};
}

// Helpers over the controller and the fake printer. The passports of one test share the id "p1"
// and one controller, so what an earlier step cached is there for the next.
class PrinterHttp : public ControllerTest {
 protected:
  PrinterPassport passport(bool own, bool refresh = false) {
    return run(read_passport(*controller_, "p1", fake_.address(), AuthApiKey{"k1"}, own, refresh));
  }
  // Counts requests by exact target, which is how the tests tell a cached passport from one read
  // afresh.
  int requests_to(const std::string& target) {
    int n = 0;
    for (const auto& r : fake_.http_requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  // Gives the error's whole chain as text. When nothing is thrown it returns "no error", so a
  // missing failure shows up as a text mismatch.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return base::chain_text(e);
    }
    return "no error";
  }
};

TEST_F(PrinterHttp, PassportOfAKlipperPrinterIsReadOnceAndCached) {
  fake_.route("GET", kLimitsQuery, FakeRoute{200, limits_reply().dump()});
  auto p = passport(false);
  auto v = to_json(p);
  std::vector<std::string> keys;
  for (const auto& h : v["heads"]) keys.push_back(h["key"]);
  // "t10" comes last: heads are ordered by number, and the two sections that are no heads are
  // absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"t0", "t1", "t10"}));
  EXPECT_EQ(v["hotend_fields"], "not_quillfen");
  EXPECT_EQ(v["motion"]["max_velocity_mm_s"], 250.0);  // configured wins over live
  EXPECT_EQ(v["motion"]["max_accel_mm_s2"], 5000.0);
  EXPECT_EQ(v["bed"]["max_temp_c"], 110.0);
  EXPECT_EQ(v["hotend_cooling"], nullptr);
  // A printer that is not the maker's own is never asked for its tool heads.
  EXPECT_EQ(requests_to("/quillfen/toolheads"), 0);
  EXPECT_EQ(fake_.http_requests().at(0).headers.at("x-api-key"), "k1");

  auto again = passport(false);
  // The equal `read_at` alone would prove little, as it holds whole seconds; the request count of
  // 1 shows that the cache answered.
  EXPECT_EQ(again.read_at, p.read_at);
  EXPECT_EQ(requests_to(kLimitsQuery), 1);
  // A refresh goes to the printer although the cache holds an entry.
  passport(false, true);
  EXPECT_EQ(requests_to(kLimitsQuery), 2);
}

// The steps build on one another: the request counts grow through the test, and whether a step
// needs `refresh` depends on what the step before it left in the cache.
TEST_F(PrinterHttp, ControlServiceOutcomesSetTheHotendFields) {
  fake_.route("GET", kLimitsQuery, FakeRoute{200, limits_reply().dump()});
  // A 500 makes the heads read fail, but the passport still comes back with its limits, marked
  // unreadable.
  fake_.route("GET", "/quillfen/toolheads", FakeRoute{500, std::string(300, 'x')});
  auto unreadable = passport(true);
  EXPECT_EQ(to_json(unreadable)["hotend_fields"], "unreadable");
  // Never cached: the next plain read asks again.
  passport(true);
  EXPECT_EQ(requests_to(kLimitsQuery), 2);

  // A 404 is a definite answer, so this passport is cached: the first call here makes the third
  // limits request and the second call adds none.
  fake_.route("GET", "/quillfen/toolheads", FakeRoute{404, "{}"});
  EXPECT_EQ(to_json(passport(true))["hotend_fields"], "core_outdated");
  passport(true);
  EXPECT_EQ(requests_to(kLimitsQuery), 3);

  fake_.route("GET", "/quillfen/toolheads",
              FakeRoute{200, R"({"hotend":"fan-duct","tools":[{"key":"t1","section":"extruder1",)"
                             R"("hotend_name":"HF","hotend_max_flow_mm3_s":32,"material":"steel"},)"
                             R"({"key":"t0","section":"extruder","hotend_name":null}]})"});
  // The refresh is needed because the core_outdated passport is still cached. The reply lists t1
  // before t0, so heads[1] getting "HF" shows that tools are matched by number, not by place; the
  // null name of t0 still counts as reported.
  auto editable = to_json(passport(true, true));
  EXPECT_EQ(editable["hotend_fields"], "editable");
  EXPECT_EQ(editable["hotend_cooling"], "fan-duct");
  EXPECT_EQ(editable["heads"][1]["hotend_name"], "HF");
  EXPECT_EQ(editable["heads"][1]["nozzle_material"], "steel");
  EXPECT_EQ(editable["heads"][0]["hotend_name"], nullptr);

  // A web page with status 200 is taken as no service, the same as a 404.
  fake_.route("GET", "/quillfen/toolheads", FakeRoute{200, "<html></html>", "text/html"});
  EXPECT_EQ(to_json(passport(true, true))["hotend_fields"], "core_outdated");

  // The limits are required, so their 403 fails the whole passport. Without the refresh the cached
  // one would be returned and nothing would throw.
  fake_.route("GET", kLimitsQuery, FakeRoute{403, "no"});
  EXPECT_EQ(failure([&] { passport(true, true); }),
            "принтер не пустил (403 Forbidden) — нужен вход с правами на чтение");
}

TEST_F(PrinterHttp, HotendWriteAnswersByStatus) {
  auto adapter = moonraker::MoonrakerAdapter::create_with_auth("p1", fake_.address(), AuthNone{},
                                                               controller_->env());
  const std::string target = "/quillfen/toolheads/tools/t0/hotend";
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The two 404 rows differ just in the body: an `error` text makes it a refusal in the service's
  // words, its absence an outdated service. In the last row a body of 300 characters is cut to
  // 200.
  const Case cases[] = {
      {403, "", "вписать хотэнд может только администратор принтера"},
      {401, "", "принтер не принял вход — войдите в учётную запись заново"},
      {404, "", "Quillfen на принтере ещё не знает хотэнд головы — обновите Quillfen"},
      {404, R"({"error":"no such head"})", "Quillfen отказал: no such head"},
      {500, std::string(300, 'y'), "Quillfen отказал: " + std::string(200, 'y')},
  };
  for (const auto& c : cases) {
    // Setting the route again replaces the answer of the row before.
    fake_.route("PUT", target, FakeRoute{c.status, c.body});
    auto got = run(write_hotend(adapter, "t0", std::nullopt, std::nullopt));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.text) << c.status;
  }
  // Absent values travel as explicit nulls. The check reads the last request, the one answered
  // with 500.
  EXPECT_EQ(json::parse(fake_.http_requests().back().body),
            json({{"name", nullptr}, {"max_flow_mm3_s", nullptr}}));

  // The write's own answer is read as toolheads, and since its one tool carries `hotend_name`, the
  // names count as reported.
  fake_.route(
      "PUT", target,
      FakeRoute{200, R"({"tools":[{"key":"t0","section":"extruder","hotend_name":"HF"}]})"});
  auto ok = run(write_hotend(adapter, "t0", std::string("HF"), 24.5));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->hotend_names_reported);
  EXPECT_EQ(json::parse(fake_.http_requests().back().body),
            json({{"name", "HF"}, {"max_flow_mm3_s", 24.5}}));
}

// Works out the digest apart from the upload's own code: 32 bytes as 64 lowercase hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(PrinterHttp, UploadSendsRootThenFileWithProgressAndDigest) {
  fake_.route("POST", "/server/files/upload", FakeRoute{201, R"({"result":"ok"})"});
  auto adapter = moonraker::MoonrakerAdapter::create_with_auth(
      "p1", fake_.address(), AuthApiKey{"k1"}, controller_->env());
  auto path = std::filesystem::temp_directory_path() /
              ("printer-upload-test-" + std::to_string(::getpid()) + ".gcode");
  // One byte more than 262144, so the upload needs a full chunk and then a chunk of a single byte.
  std::string content(262145, 'G');
  content[5] = '\n';
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // upload opens it.
  std::ofstream(path, std::ios::binary) << content;

  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto digest =
      run(adapter.upload(path.string(), "cube \"x\".gcode", [&](std::uint64_t a, std::uint64_t b) {
        // Guards `calls` in case the callback runs on another thread than the test's.
        std::lock_guard lock(m);
        calls.emplace_back(a, b);
      }));
  EXPECT_EQ(digest, sha256_hex(content));
  // Progress is told once before any byte goes out, then after the full chunk (262144) and after
  // the last byte (262145).
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {0, 262145}, {262144, 262145}, {262145, 262145}}));
  const auto req = fake_.http_requests().back();
  EXPECT_EQ(req.headers.at("x-api-key"), "k1");
  auto root = req.body.find("name=\"root\"");
  auto file = req.body.find("name=\"file\"");
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  // The order of the form parts is fixed: the root comes before the file's contents.
  EXPECT_LT(root, file);
  EXPECT_NE(req.body.find("gcodes"), std::string::npos);
  // The quote in the name cannot end the header's file name early.
  EXPECT_NE(req.body.find("filename=\"cube %22x%22.gcode\""), std::string::npos)
      << req.body.substr(0, 400);
  EXPECT_NE(req.body.find(content), std::string::npos);

  // With an empty reply body the text ends in the space that follows the status.
  fake_.route("POST", "/server/files/upload", FakeRoute{500, "", ""});
  EXPECT_EQ(failure([&] { run(adapter.upload(path.string(), "a.gcode")); }),
            "upload failed: 500 Internal Server Error ");
  EXPECT_EQ(failure([&] { run(adapter.upload("/nonexistent/x.gcode", "a.gcode")); }),
            "read /nonexistent/x.gcode: No such file or directory");
  // A FIFO would hold a blocking open for ever; a device would never end.
  const auto fifo =
      path.parent_path() / ("printer-upload-test-" + std::to_string(::getpid()) + ".fifo");
  // `mkfifo` fails if the path exists, so a leftover is removed first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both paths must be turned down by their file type before any reading starts, or this loop
  // would not end.
  for (const std::string& p : {fifo.string(), std::string("/dev/zero")}) {
    EXPECT_EQ(failure([&] { run(adapter.upload(p, "a.gcode")); }),
              "read " + p + ": not a regular file");
  }
  std::filesystem::remove(fifo);
  // An adapter made without an address fails with its own message, although the file is still
  // there to be read.
  auto bare = moonraker::MoonrakerAdapter::create("p2", controller_->env());
  EXPECT_EQ(failure([&] { run(bare.upload(path.string(), "a.gcode")); }), "adapter not connected");
  std::filesystem::remove(path);
}

// Compares read counts taken before and after an upload to see which threads read the file.
TEST_F(PrinterHttp, UploadReadsTheFileOnTheBlockingPoolNeverOnAnIoThread) {
  fake_.route("POST", "/server/files/upload", FakeRoute{201, R"({"result":"ok"})"});
  auto adapter = moonraker::MoonrakerAdapter::create_with_auth(
      "p1", fake_.address(), AuthApiKey{"k1"}, controller_->env());
  const auto path = std::filesystem::temp_directory_path() /
                    ("printer-upload-pool-" + std::to_string(::getpid()) + ".gcode");
  // Grown to at least 8 MiB and 3 bytes, far above the 64 KiB allowed below, so a file read on the
  // wrong threads cannot hide among small reads.
  std::string content;
  while (content.size() < 8 * 1024 * 1024 + 3) content += "G1 X10.5 Y20.25 E0.125\n";
  std::ofstream(path, std::ios::binary) << content;
  // Both counts are taken after the file is written and right before the upload, so that the
  // differences cover little else.
  const auto io_before = bytes_read();
  const auto process_before = bytes_read(true);
  if (!io_before || !process_before) GTEST_SKIP() << "the kernel keeps no per-thread read counts";

  auto digest = run(adapter.upload(path.string(), "a.gcode"));
  EXPECT_EQ(digest, sha256_hex(content));
  EXPECT_NE(fake_.http_requests().back().body.find(content), std::string::npos);
  // The file was read (the count sees it), and not by the threads that drive the sockets.
  EXPECT_GE(*bytes_read(true) - *process_before, content.size());
  // Leaves room for small unrelated reads while staying far below the file's size.
  EXPECT_LT(*bytes_read() - *io_before, 64u * 1024);
  std::filesystem::remove(path);
}

// A file cut short while its upload waits for the next chunk fails the upload at once, naming
// where the file ended; the read ahead that finds the end must wake the paused transfer. The
// blocking pool has one thread here, so the test decides when each read ahead runs: the first
// one waits behind a gate until the file has been cut, and every progress call waits for the
// read its chunk started, so the end of the file is always ready before the transfer asks.
TEST_F(PrinterHttp, UploadOfAFileCutShortWhileItIsSentFailsAtOnce) {
  fake_.route("POST", "/server/files/upload", FakeRoute{201, R"({"result":"ok"})"});
  // One thread means that tasks run one at a time in the order they were posted, which both the
  // gate and `drain_pool` rely on.
  asio::thread_pool pool(1);
  // A copy of the controller's environment, so pointing `blocking` at the local pool touches this
  // adapter alone.
  auto env = controller_->env();
  env.blocking = &pool;
  auto adapter =
      moonraker::MoonrakerAdapter::create_with_auth("p1", fake_.address(), AuthNone{}, env);
  const auto path = std::filesystem::temp_directory_path() /
                    ("printer-upload-cut-" + std::to_string(::getpid()) + ".gcode");
  constexpr std::uint64_t kChunk = 262144;
  constexpr std::uint64_t kSize = 3 * kChunk;
  // 263144 of 786432 bytes: the first chunk stays whole and the second ends after 1000 bytes.
  constexpr std::uint64_t kCut = kChunk + 1000;
  std::ofstream(path, std::ios::binary) << std::string(kSize, 'G');

  // Posts a marker behind whatever is queued and waits for it. On a single thread, the marker
  // running means that the tasks before it have finished.
  auto drain_pool = [&pool] {
    std::promise<void> done;
    asio::post(pool, [&done] { done.set_value(); });
    done.get_future().wait();
  };
  std::promise<void> gate;
  // A shared future can be copied into the posted task, which a plain one cannot.
  auto gate_open = gate.get_future().share();
  bool cut = false;
  auto progress = [&](std::uint64_t sent, std::uint64_t total) {
    EXPECT_EQ(total, kSize);
    // The first call just puts the gate in the queue and must not drain: the marker would wait
    // behind the gate, which opens in a later call, and the test would hang.
    if (sent == 0) {
      asio::post(pool, [gate_open] { gate_open.wait(); });
      return;
    }
    // Done once, as a second `set_value` on the promise would throw. The file is cut before the
    // gate opens, so the read held behind it meets the short file.
    if (!cut) {
      cut = true;
      std::filesystem::resize_file(path, kCut);
      gate.set_value();
    }
    drain_pool();
  };
  // Started with a future so that the test can give up after 60 seconds instead of hanging with
  // the upload.
  auto done = base::spawn(asio::make_strand(io_),
                          adapter.upload(path.string(), "a.gcode", progress), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the upload never ended";
  // The message names the size at the start and the point reached, here 263144 of 786432 bytes.
  EXPECT_EQ(
      failure([&] { done.get(); }),
      fmt::format("read {}: the file ended after {} of its {} bytes", path.string(), kCut, kSize));
  // Shows that the file really was cut by a progress call after the first chunk, so the failure
  // above is the one meant.
  EXPECT_TRUE(cut);
  std::filesystem::remove(path);
}

// The fake answers exact targets, so the routes also fix what is asked for: names sorted and the
// space in "FS1"'s object sent as %20. The bare "filament_switch_sensor" of the list is not
// queried, while `box_extras` and `save_variables` are, though the list lacks them.
TEST_F(PrinterHttp, SnapshotQueriesTheFilamentObjectsAndReadsTheBox) {
  fake_.route("GET", "/printer/objects/list",
              FakeRoute{200, R"({"result":{"objects":["multi_color_controller","toolhead",)"
                             R"("filament_switch_sensor FS1","filament_switch_sensor"]}})"});
  fake_.route("GET", "/printer/objects/query?configfile=settings",
              FakeRoute{200, R"({"result":{"status":{}}})"});
  fake_.route("GET",
              "/printer/objects/query?box_extras&filament_switch_sensor%20FS1&"
              "multi_color_controller&save_variables&toolhead",
              FakeRoute{200, R"({"result":{"status":{"multi_color_controller":{"hardware":)"
                             R"({"box_count":2}},"box_extras":{"is_tool_change":0}}}})"});
  auto adapter = moonraker::MoonrakerAdapter::create_with_auth("p1", fake_.address(), AuthNone{},
                                                               controller_->env());
  auto snapshot = run(filament_systems::read_snapshot(adapter));
  EXPECT_EQ(snapshot.objects.back(), "box_extras");  // answered, not listed
  // An empty status object carries no settings, and the snapshot still succeeds.
  EXPECT_FALSE(snapshot.settings);
  auto system = filament_systems::read_status(snapshot);
  ASSERT_TRUE(system);
  auto v = filament_systems::to_json(*system);
  EXPECT_EQ(v["kind"], "qidi-box");
  // A `box_count` of 2 gives 8 slots, four to a box, numbered from slot0 to slot7.
  EXPECT_EQ(v["slots"].size(), 8u);
  EXPECT_EQ(v["slots"][7], "slot7");
  EXPECT_FALSE(v.contains("head_numbers_by_slot"));
  EXPECT_EQ(v["tool_numbers_by_slot"], nullptr);

  // Unlike the toolheads read, a 404 here is an error, and its text names the full address asked.
  fake_.route("GET", "/printer/objects/list", FakeRoute{404, "{}"});
  EXPECT_EQ(failure([&] { run(filament_systems::read_snapshot(adapter)); }),
            "printer refused filament system read: HTTP status 404 Not Found for url (http://" +
                fake_.address() + "/printer/objects/list)");
  // Valid JSON with `objects` as text instead of an array is an error too, not an empty list.
  fake_.route("GET", "/printer/objects/list", FakeRoute{200, R"({"result":{"objects":"x"}})"});
  EXPECT_EQ(failure([&] { run(filament_systems::read_snapshot(adapter)); }),
            "printer response has no result.objects array");
}

}  // namespace
}  // namespace printer
