// Paths callers name, refused by the methods before any work: paths the system would cut short,
// and G-code that is one of the agent's own files.
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "dispatch/profile_families_testing.hpp"

namespace dispatch {
namespace {

namespace stdfs = std::filesystem;
using core::ClientKind;
using nlohmann::json;
using testing::outcome;

class CallerPaths : public testing::ProfileFamiliesTest {
 protected:
  void SetUp() override {
    ProfileFamiliesTest::SetUp();
    // Beside the data folder, not inside it.
    out_ = dir_.path().string() + "-outside";
    stdfs::remove_all(out_);
    stdfs::create_directories(out_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(out_, ec);
  }
  stdfs::path out_;
};

// The system reads a path only up to a NUL: with one, a caller's path would name the file before
// it (here an existing one). Every method that takes a path refuses it, naming the parameter.
TEST_F(CallerPaths, PathHoldingANulIsRefusedNamingTheParameter) {
  std::ofstream(out_ / "model") << "solid m\nendsolid m\n";
  const std::string cut = (out_ / "model").string() + std::string(1, '\0');
  const std::string run = "0190a6b4-0000-7000-8000-000000000001";
  const struct {
    const char* method;
    json params;
    const char* parameter;
  } cases[] = {
      {"agent.slice.file", {{"input", cut + ".stl"}}, "input"},
      {"agent.slice.file", {{"input", "/m.stl"}, {"output", cut + ".gcode"}}, "output"},
      {"agent.print.submit", {{"printer_id", "p1"}, {"gcode_path", cut + ".gcode"}}, "gcode_path"},
      {"agent.print.request_confirm",
       {{"printer_id", "p1"}, {"gcode_path", cut + ".gcode"}},
       "gcode_path"},
      {"preset.import_asset",
       {{"id", testing::kMachineQidi}, {"asset_kind", "bed_model_stl"}, {"path", cut + ".stl"}},
       "path"},
      {"preset.import_external",
       {{"kind", "Filament"}, {"source_format", "orca"}, {"path", cut + ".json"}},
       "path"},
      {"agent.traceability.prepare",
       {{"run_id", run}, {"gcode_path", cut + ".gcode"}, {"preparation", json::object()}},
       "gcode_path"},
      {"agent.traceability.capture_evidence",
       {{"run_id", run}, {"objects", json::array({{{"path", cut + ".stl"}}})}},
       "objects.path"},
      {"agent.traceability.export_evidence",
       {{"run_id", run}, {"dest_path", cut + ".zip"}},
       "dest_path"},
      {"agent.traceability.download_recording",
       {{"run_id", run}, {"dest_path", cut + ".mp4"}},
       "dest_path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call_as(ClientKind::Ui, c.method, c.params)),
              "-32602 invalid params: " + std::string(c.parameter) + " holds a NUL character")
        << c.method;
  }
}

// A name the file system cannot hold: a file or folder name past 255 bytes, or a whole path past
// the 4,095 bytes the system reads. Every method that takes a path refuses it as the caller's
// mistake, naming the parameter and the limit, before it reads, writes or asks anyone anything;
// a destination's folder is left as it was.
TEST_F(CallerPaths, NamesTooLongForTheFileSystemAreRefusedNamingTheLimit) {
  std::ofstream(out_ / "model.stl") << "solid m\nendsolid m\n";
  const std::string model = (out_ / "model.stl").string();
  const std::string run = "0190a6b4-0000-7000-8000-000000000001";
  const struct {
    std::string path;
    std::string refusal;
  } names[] = {
      {(out_ / (std::string(256, 'n') + ".x")).string(), " has a name longer than 255 bytes"},
      {(out_ / std::string(255, 'n')).string() + std::string(1, 'n'),
       " has a name longer than 255 bytes"},
      {(out_ / std::string(300, 'd') / "part.x").string(), " has a name longer than 255 bytes"},
      {[&] {
         std::string deep = out_.string();
         while (deep.size() < 4096) deep += "/" + std::string(200, 'd');
         return deep + "/part.x";
       }(),
       " is longer than 4095 bytes"},
  };
  const auto cases = [&](const std::string& path) {
    return std::vector<std::tuple<const char*, json, const char*>>{
        {"agent.slice.file", {{"input", path + ".stl"}}, "input"},
        {"agent.slice.file", {{"input", model}, {"output", path + ".gcode"}}, "output"},
        {"agent.print.submit",
         {{"printer_id", "p1"}, {"gcode_path", path + ".gcode"}},
         "gcode_path"},
        {"agent.print.request_confirm",
         {{"printer_id", "p1"}, {"gcode_path", path + ".gcode"}},
         "gcode_path"},
        {"preset.import_asset",
         {{"id", testing::kMachineQidi}, {"asset_kind", "bed_model_stl"}, {"path", path + ".stl"}},
         "path"},
        {"preset.import_external",
         {{"kind", "Filament"}, {"source_format", "orca"}, {"path", path + ".json"}},
         "path"},
        {"bundle.import_local", {{"tar_path", path + ".tar"}, {"sig_path", model}}, "tar_path"},
        {"bundle.import_local", {{"tar_path", model}, {"sig_path", path + ".sig"}}, "sig_path"},
        {"agent.traceability.prepare",
         {{"run_id", run}, {"gcode_path", path + ".gcode"}, {"preparation", json::object()}},
         "gcode_path"},
        {"agent.traceability.prepare",
         {{"run_id", run},
          {"gcode_path", model},
          {"preparation", json::object()},
          {"evidence", {{"log_files", json::array({{{"path", path + ".log"}}})}}}},
         "evidence.log_files.path"},
        {"agent.traceability.capture_evidence",
         {{"run_id", run}, {"objects", json::array({{{"path", path + ".stl"}}})}},
         "objects.path"},
        {"agent.traceability.export_evidence",
         {{"run_id", run}, {"dest_path", path + ".zip"}},
         "dest_path"},
        {"agent.traceability.download_recording",
         {{"run_id", run}, {"dest_path", path + ".mp4"}},
         "dest_path"},
        {"agent.assistant.send",
         {{"turn_id", "t"},
          {"text", "x"},
          {"attachments", json::array({{{"kind", "path"}, {"path", path + ".stl"}}})}},
         "attachments.path"},
    };
  };
  for (const auto& name : names) {
    for (const auto& [method, params, parameter] : cases(name.path)) {
      EXPECT_EQ(outcome(call_as(ClientKind::Ui, method, params)),
                "-32602 invalid params: " + std::string(parameter) + name.refusal)
          << method << " " << parameter << " " << name.path.size();
    }
  }
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(out_)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{model});
}

// A recording's destination no file can be written to is refused with the params, before the
// sign-in is looked at, as a destination in the data folder is; a folder that does not open
// stays the download's own failure, met after the sign-in and the journal.
TEST_F(CallerPaths, ARecordingIntoAPseudoFileSystemIsRefusedBeforeTheSignIn) {
  const std::string run = "0190a6b4-0000-7000-8000-000000000001";
  const struct {
    std::string dest;
    std::string answer;
  } cases[] = {
      {"/proc/self/run.mp4",
       "-32602 invalid params: dest_path: resolving /proc/self: a folder of a pseudo file system"},
      {"/sys/kernel/run.mp4",
       "-32602 invalid params: dest_path: resolving /sys/kernel: a folder of a pseudo file "
       "system"},
      {(state_->paths.data_dir / "run.mp4").string(),
       "-32602 invalid params: Выберите полный путь к файлу .mp4"},
      {(out_ / "nowhere" / "run.mp4").string(), "-33002 not signed in: Войдите в аккаунт компании"},
      {(out_ / "run.mp4").string(), "-33002 not signed in: Войдите в аккаунт компании"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call_as(ClientKind::Ui, "agent.traceability.download_recording",
                              {{"run_id", run}, {"dest_path", c.dest}})),
              c.answer)
        << c.dest;
  }
  EXPECT_EQ(stdfs::directory_iterator(out_), stdfs::directory_iterator());
}

// G-code to print is sent to a printer: a caller's file that is one of the agent's data folder
// (its database, the endpoint file with the session token), reached by its own name, a link or
// a hard link made elsewhere, is refused by both the direct submission and the confirmation,
// before any printer or window is asked.
TEST_F(CallerPaths, GcodeFromTheDataFolderIsNeverSent) {
  const stdfs::path data = state_->paths.data_dir;
  std::ofstream(data / "agent.endpoint") << "{\"token\":\"secret\"}";
  stdfs::create_symlink(data / "agent.endpoint", out_ / "endpoint.gcode");
  stdfs::create_directory_symlink(data, out_ / "to-data");
  stdfs::create_hard_link(data / "agent.endpoint", out_ / "hard-endpoint.gcode");
  stdfs::create_hard_link(data / "agent.db", out_ / "hard-db.gcode");
  const std::string paths[] = {(data / "agent.db").string(),
                               (out_ / "endpoint.gcode").string(),
                               (out_ / "to-data" / "agent.db").string(),
                               (out_ / ".." / data.filename() / "agent.endpoint").string(),
                               (out_ / "hard-endpoint.gcode").string(),
                               (out_ / "hard-db.gcode").string()};
  for (const char* method : {"agent.print.submit", "agent.print.request_confirm"}) {
    for (const auto& path : paths) {
      EXPECT_EQ(
          outcome(call_as(ClientKind::Ui, method, {{"printer_id", "p1"}, {"gcode_path", path}})),
          "-32602 invalid params: gcode_path lies in the agent's data folder: " + path)
          << method;
    }
  }
  // A file of the caller's own, or inline G-code, goes on to the next check.
  std::ofstream(out_ / "part.gcode") << "G28\n";
  const std::string own = (out_ / "part.gcode").string();
  EXPECT_EQ(outcome(call_as(ClientKind::Ui, "agent.print.submit",
                            {{"printer_id", "p1"}, {"gcode_path", own}})),
            "-32603 internal: printer p1 is not connected; connect it first");
  EXPECT_EQ(outcome(call_as(ClientKind::Ui, "agent.print.submit",
                            {{"printer_id", "p1"}, {"gcode_contents", "G28\n"}})),
            "-32603 internal: printer p1 is not connected; connect it first");
  EXPECT_EQ(outcome(call_as(ClientKind::Ui, "agent.print.request_confirm",
                            {{"printer_id", "p1"}, {"gcode_path", own}})),
            "-33001 not found: p1");
}

// A capture's count bound comes before any file is opened or the data folder walked: 501 meshes
// are refused by their number, not by what the first of them is, and 2,000 wait for no walk.
TEST_F(CallerPaths, ACaptureOfTooManyMeshesIsRefusedBeforeAnyFileIsJudged) {
  const std::string endpoint = (state_->paths.data_dir / "agent.endpoint").string();
  std::ofstream(endpoint) << "{\"token\":\"secret\"}";
  for (const std::size_t count : {501u, 2000u}) {
    json objects = json::array();
    for (std::size_t i = 0; i < count; ++i) objects.push_back({{"path", endpoint}});
    EXPECT_EQ(outcome(call_as(
                  ClientKind::Ui, "agent.traceability.capture_evidence",
                  {{"run_id", "0190a6b4-0000-7000-8000-000000000001"}, {"objects", objects}})),
              "-32602 invalid params: Не удалось сохранить или прочитать архив печати")
        << count;
  }
  // Within the bound each file is judged.
  EXPECT_EQ(outcome(call_as(ClientKind::Ui, "agent.traceability.capture_evidence",
                            {{"run_id", "0190a6b4-0000-7000-8000-000000000001"},
                             {"objects", json::array({{{"path", endpoint}}})}})),
            "-32602 invalid params: objects.path lies in the agent's data folder: " + endpoint);
}

}  // namespace
}  // namespace dispatch
