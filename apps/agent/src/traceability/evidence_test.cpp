// The evidence store on real files: captures, sealing, finishing a log capture, status and the
// exported archive read back with libarchive.
#include "traceability/evidence.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/caller_destination.hpp"
#include "base/caller_files.hpp"
#include "base/log_captures.hpp"
#include "core/db_testing.hpp"
#include "record/json.hpp"
#include "support/agent_process.hpp"
#include "support/private_bind.hpp"
#include "traceability/evidence_files.hpp"
#include "traceability/passport.hpp"
#include "traceability/recording.hpp"

namespace traceability {
namespace {

using record::Uuid;
using Value = record::Value;

// The fixture's own run, which also stands in the first line of its G-code. The id below is a
// different run, used where a mismatch must be refused or a run must be unknown.
constexpr const char* kEvidenceRun = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
constexpr const char* kEvidenceOtherRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Turns a throw into its message so that a test can compare the exact text. Where the wording is
// left open, tests just check that the result is not "no error".
std::string evidence_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Member names and contents of a .tar.zst, in order.
std::vector<std::pair<std::string, std::string>> read_archive(const fs::path& p) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  // Only zstd and GNU tar are enabled, so an archive written in another format fails to open or
  // yields no members.
  archive_read_support_filter_zstd(a);
  archive_read_support_format_gnutar(a);
  EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // Stops at the first header that is not OK, be it the end or damage, so the tests compare the
  // number of members as well.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The buffer takes its size from the header, and archive_read_data fills it in place.
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// Lays out a data folder with the evidence root inside it, while the mesh and the G-code lie
// outside like a caller's own files. The helpers open files first and hand the descriptors on, as
// a handler would.
class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    root_ = data_ / "print-evidence";
    fs::create_directories(data_);
    mesh_ = write("src/part.STL", "solid part\n");
    gcode_ = write("g.gcode", std::string("; VANTREL_PRINT_RUN: ") + kEvidenceRun + "\nG28\n");
  }
  // Creates missing parent folders and replaces an existing file, which the tests use to change an
  // input between two calls.
  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Each entry gets the id "obj", which later shows up as object_id in the capture and the
  // manifest.
  Value objects(std::initializer_list<fs::path> paths) {
    Value out = Value::array();
    for (const auto& p : paths) out.push_back({{"path", p.string()}, {"id", "obj"}});
    return out;
  }
  // A caller's file as its handler opens it at the call.
  static OpenedFile open_caller(const fs::path& p) {
    // A failed open does not throw: its message is kept beside the null file and surfaces once the
    // entry is used.
    try {
      return {std::make_shared<const base::CallerFile>(base::CallerFile::open(p)), {}};
    } catch (const base::CallerFileError& e) {
      return {nullptr, e.what()};
    }
  }
  // The "path" of each entry of `list`, opened.
  static OpenedFiles open_paths(const Value& list) {
    OpenedFiles out;
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
      auto path = entry.is_object() ? entry.find("path") : entry.end();
      if (entry.is_object() && path != entry.end() && path->is_string()) {
        // Keyed by the exact path text, so a path listed several times ends up as a single entry.
        out[path->get<std::string>()] = open_caller(path->get<std::string>());
      }
    }
    return out;
  }
  // Opens the listed paths at this moment. Tests that need a file to change between opening and
  // storing call store_artifacts directly.
  Value store(const Value& list, const Uuid& run) {
    return store_artifacts(root_, run, list, open_paths(list));
  }
  Value store(const Value& list) { return store(list, run_); }
  Value capture() { return store(objects({mesh_})); }
  SealInputs seal_inputs(const Value& cap, Value evidence = Value::object()) {
    // The logs are opened before the return statement moves the evidence away.
    OpenedFiles logs = evidence.is_object() && evidence.contains("log_files")
                           ? open_paths(evidence["log_files"])
                           : OpenedFiles{};
    return SealInputs{root_,
                      run_,
                      *Uuid::parse(cap["capture_id"].get<std::string>()),
                      gcode_,
                      Value{{"recipe", 1}},
                      std::move(evidence),
                      "tail line",
                      open_caller(gcode_).file,
                      std::move(logs)};
  }
  std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    // Counts direct children only. A temporary left behind would raise the number.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  db::testing::TempDir dir_;
  fs::path data_, root_, mesh_, gcode_;
  Uuid run_ = *Uuid::parse(kEvidenceRun);
  base::LogCaptures captures_{10};
};

// Covers how the stored name takes its extension, the defaults of an entry's fields and the layout
// of capture.json.
TEST_F(Evidence, CaptureCopiesTheMeshesUnderTheirIndex) {
  struct Case {
    const char* file;
    // In std::filesystem ".stl" is a name without extension, so it falls back to "mesh" like
    // "part" does. The extension of "a." is a lone dot, which is kept and gives "model-0.".
    const char* stored;
  } names[] = {{"part.STL", "model-0.STL"},
               {"part", "model-0.mesh"},
               {".stl", "model-0.mesh"},
               {"a.", "model-0."}};
  for (const auto& c : names) {
    fs::path src = write(std::string("n/") + c.file, "x");
    Value doc = store(objects({src}));
    EXPECT_EQ(doc["models"][0]["path"], c.stored) << c.file;
  }
  // An extension containing a space is refused instead of falling back to "mesh".
  EXPECT_EQ(evidence_failure([&] { store(objects({write("n/a.st l", "x")})); }),
            "invalid mesh extension");

  // Without an id, object_id becomes null. A role given as null stays null, whereas a missing role
  // becomes "source_model", as the capture below shows.
  Value doc = store(Value::array({Value{{"path", mesh_.string()}, {"role", nullptr}}}));
  EXPECT_EQ(doc["models"][0]["object_id"], nullptr);
  EXPECT_EQ(doc["models"][0]["role"], nullptr);
  EXPECT_EQ(capture()["models"][0]["role"], "source_model");
  const fs::path folder = root_ / "captures" / doc["capture_id"].get<std::string>();
  EXPECT_EQ(support::read_text(folder / "model-0.STL"), "solid part\n");
  const std::string text = support::read_text(folder / "capture.json");
  // The keys are expected in alphabetical order, where the underscore of capture_id sorts before
  // the "d" of captured_at.
  EXPECT_LT(text.find("\"capture_id\""), text.find("\"captured_at\""));
  EXPECT_LT(text.find("\"models\""), text.find("\"run_id\""));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Evidence, CaptureFailuresLeaveNothing) {
  // The comma operator runs capture() first, so the captures folder exists with one entry before
  // it is counted.
  const std::size_t before = (capture(), entries(root_ / "captures"));
  // The missing mesh stands third, so meshes before it may already have been handled when the
  // store fails. The count at the end shows that none of that work remains.
  Value five = objects({mesh_, mesh_, dir_.path() / "missing.stl", mesh_, mesh_});
  EXPECT_NE(evidence_failure([&] { store(five); }), "no error");
  Value upper = objects({mesh_});
  // An entry can carry the hash its mesh is expected to have, and a file that does not match it is
  // refused.
  upper[0]["mesh_sha256"] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  EXPECT_EQ(evidence_failure([&] { store(upper); }), "source mesh changed since serial placement");
  EXPECT_EQ(evidence_failure([&] { store(Value::array()); }), "invalid object count");
  Value many = Value::array();
  // Both ends of the allowed count are covered: zero entries above, and 501 here.
  for (int i = 0; i < 501; ++i) many.push_back({{"path", mesh_.string()}});
  EXPECT_EQ(evidence_failure([&] { store(many); }), "invalid object count");
  EXPECT_EQ(evidence_failure([&] { store(Value("x")); }), "objects must be an array");
  EXPECT_EQ(entries(root_ / "captures"), before);
}

TEST_F(Evidence, SanitizedLogs) {
  // CRLF becomes LF, the line with the credentials is replaced as a whole, the case of other lines
  // is kept and the last line end disappears.
  EXPECT_EQ(sanitize_text("one\r\nAuthorization: Bearer abc\r\nKeep Case\r\n"),
            "one\n<REDACTED SENSITIVE DIAGNOSTIC>\nKeep Case");
  EXPECT_EQ(sanitize_text("my token here\nplain"), "<REDACTED SENSITIVE DIAGNOSTIC>\nplain");
  // Redaction works on values: the key "cookie" and its harmless value stay, and so does the
  // number inside the array.
  EXPECT_EQ(sanitize_json(Value{{"a", Value::array({"secret=1", 5})}, {"cookie", "ok"}}),
            (Value{{"a", Value::array({"<REDACTED SENSITIVE DIAGNOSTIC>", 5})}, {"cookie", "ok"}}));
}

// Seals once, checks each stored part, then repeats the call with the same inputs and with one
// input changed at a time.
TEST_F(Evidence, SealingIsImmutable) {
  Value cap = capture();
  fs::path log = write("logs/slice.log", "first\r\nAuthorization: x\r\n");
  // The log holds a line to redact, and host_log has a path that must not reach the analysis next
  // to a field that must.
  Value evidence = {
      {"log_files", Value::array({Value{{"path", log.string()}, {"name", "agent.log"}}})},
      {"host_log", Value{{"path", "/x"}, {"kept", 1}}}};
  Value manifest = seal_run_evidence(seal_inputs(cap, evidence));
  const fs::path run_folder = root_ / "runs" / kEvidenceRun;
  EXPECT_EQ(support::read_text(run_folder / "slice-log-0.log"),
            "first\n<REDACTED SENSITIVE DIAGNOSTIC>");
  // log_files is gone, host_log has lost its path and the absent agent_log is written as null.
  EXPECT_EQ(read_json(run_folder / "analysis.json"),
            (Value{{"agent_log", nullptr}, {"host_log", Value{{"kept", 1}}}}));
  std::vector<std::string> names;
  for (auto& a : manifest["artifacts"]) names.push_back(a["path"]);
  // Meshes come first, then logs, then the fixed files. The exported archive follows the same
  // order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"model-0.STL", "slice-log-0.log", "print.gcode",
                                      "preparation.json", "analysis.json", "agent-tail.log"}));
  EXPECT_EQ(manifest["artifacts"][0]["object_id"], "obj");
  EXPECT_EQ(manifest["logs"][0]["source"], "agent.log");
  EXPECT_EQ(manifest["gcode_sha256"], file_sha256(gcode_));

  // The same inputs give the stored manifest back; other ones are refused.
  EXPECT_EQ(seal_run_evidence(seal_inputs(cap, evidence)), manifest);
  SealInputs changed = seal_inputs(cap, evidence);
  changed.preparation = Value{{"recipe", 2}};
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(changed); }), "run preparation is immutable");
  // A fresh capture of the same mesh has another capture_id, which is enough to be refused.
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(seal_inputs(capture(), evidence)); }),
            "run evidence is immutable");
  // seal_inputs opens the G-code anew, so the edited content gives another digest.
  write("g.gcode", "; edited\n");
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(seal_inputs(cap, evidence)); }),
            "run evidence is immutable");
  // None of the refused calls left a folder beside the sealed run.
  EXPECT_EQ(entries(root_ / "runs"), 1u);
}

TEST_F(Evidence, SealingRefusesBadInputsAndLeavesNoRun) {
  // Stored under the other run, while seal_inputs asks for the fixture's run.
  Value other = store(objects({mesh_}), *Uuid::parse(kEvidenceOtherRun));
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(seal_inputs(other)); }),
            "capture belongs to another run");
  Value cap = capture();
  Value nine = Value::array();
  fs::path log = write("logs/a.log", "x\n");
  // The same path nine times: the limit counts entries, not distinct files.
  for (int i = 0; i < 9; ++i) nine.push_back({{"path", log.string()}});
  EXPECT_EQ(evidence_failure([&] {
              seal_run_evidence(seal_inputs(cap, Value{{"log_files", nine}}));
            }),
            "too many log files");
  // Overwrites the stored mesh, so its hash no longer matches the one recorded in capture.json.
  std::ofstream(root_ / "captures" / cap["capture_id"].get<std::string>() / "model-0.STL") << "x";
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(seal_inputs(cap)); }),
            "captured mesh is corrupted");
  EXPECT_FALSE(fs::exists(root_ / "runs" / kEvidenceRun));
  // The last two attempts got as far as creating the runs folder, so an empty one shows that their
  // temporary folders were removed.
  EXPECT_EQ(entries(root_ / "runs"), 0u);
}

// The caller's files are read from the descriptors their handler opened and judged: links
// switched to the agent's endpoint file after that put nothing of it into the evidence, and the
// G-code is stamped from what was judged.
TEST_F(Evidence, CallersFilesAreReadFromTheDescriptorsThatWereJudged) {
  const fs::path secret = write("data/agent.endpoint", "{\"token\":\"secret\"}");
  const fs::path log = write("logs/slice.log", "slice line\n");
  fs::create_directories(dir_.path() / "links");
  const fs::path mesh_link = dir_.path() / "links" / "part.stl";
  const fs::path gcode_link = dir_.path() / "links" / "print.gcode";
  const fs::path log_link = dir_.path() / "links" / "slice.log";
  OpenedFiles opened;
  for (const auto& [link, target] :
       {std::pair{mesh_link, mesh_}, std::pair{gcode_link, gcode_}, std::pair{log_link, log}}) {
    fs::create_symlink(target, link);
    // The order matters: each link is opened while it still leads to the proper file, then
    // replaced by one that leads to the secret. Reading by name from here on would return the
    // token.
    opened[link.string()] = open_caller(link);
    fs::remove(link);
    fs::create_symlink(secret, link);
  }

  Value doc = store_artifacts(root_, run_, objects({mesh_link}), opened);
  const fs::path capture_folder = root_ / "captures" / doc["capture_id"].get<std::string>();
  // The extension comes from the path the caller gave, "part.stl", not from the link's target,
  // "part.STL".
  EXPECT_EQ(support::read_text(capture_folder / "model-0.stl"), "solid part\n");

  const Value preparation = Value{{"recipe", 1}};
  PrepareWork work{
      gcode_link,
      *build_recording_identity(run_, preparation),
      Value{{"capture_id", doc["capture_id"]},
            {"evidence", {{"log_files", Value::array({{{"path", log_link.string()}}})}}}},
      preparation,
      run_,
      std::pair{root_, std::string("tail line")},
      opened};
  // Stamps the G-code and seals the run in one call, with the descriptors opened before the links
  // were switched.
  PrepareOutcome out = prepare_blocking(work);
  const std::string stamped = support::read_text(gcode_link);
  // Stamping puts one line in front: without its first line the result equals the whole original,
  // including the run comment that was already there.
  EXPECT_EQ(stamped.substr(stamped.find('\n') + 1), support::read_text(gcode_));
  EXPECT_EQ(out.gcode_sha256, file_sha256(gcode_link));
  const fs::path run_folder = root_ / "runs" / kEvidenceRun;
  // The sealed copy is the stamped G-code, so its digest is that of the file the caller now has.
  EXPECT_EQ(support::read_text(run_folder / "print.gcode"), stamped);
  EXPECT_EQ(support::read_text(run_folder / "slice-log-0.log"), "slice line");
  // The stamped file took the place of the link itself. Writing through the link would have
  // overwritten this file.
  EXPECT_EQ(support::read_text(secret), "{\"token\":\"secret\"}");
}

TEST_F(Evidence, FinishCaptureKeepsOneReport) {
  Value cap = capture();
  const std::string id = cap["capture_id"];
  const fs::path folder = root_ / "captures" / id;
  ASSERT_TRUE(captures_.start(id, folder / "agent.log"));
  captures_.record_line("hello");
  Value first = finish_capture(root_, run_, *Uuid::parse(id), captures_);
  // Six bytes are the five letters of "hello" and the newline added to the recorded line.
  EXPECT_EQ(first, (Value{{"bytes", 6u},
                          {"complete", true},
                          {"events", 1u},
                          {"path", (folder / "agent.log").string()},
                          {"reason", nullptr}}));
  // A second call for the same capture gives the same report and adds no further file, as the
  // count below confirms.
  EXPECT_EQ(finish_capture(root_, run_, *Uuid::parse(id), captures_), first);
  EXPECT_EQ(entries(folder), 4u);  // capture.json, the mesh, agent.log and the report

  // After a restart: the log file is there but no capture runs; or there never was one.
  Value later = capture();
  const std::string later_id = later["capture_id"];
  // Writes the log by hand without starting a capture, which is the state a restarted agent would
  // find.
  std::ofstream(root_ / "captures" / later_id / "agent.log") << "x\n";
  EXPECT_EQ(finish_capture(root_, run_, *Uuid::parse(later_id), captures_),
            (Value{{"complete", false},
                   {"path", (root_ / "captures" / later_id / "agent.log").string()},
                   {"reason", "capture_ended_or_agent_restarted"}}));
  // This capture has neither a log file nor a running log capture, so the report has no path and a
  // different reason.
  const std::string bare = capture()["capture_id"];
  EXPECT_EQ(finish_capture(root_, run_, *Uuid::parse(bare), captures_),
            (Value{{"complete", false}, {"reason", "agent_capture_unavailable"}}));
  EXPECT_EQ(evidence_failure([&] {
              finish_capture(root_, *Uuid::parse(kEvidenceOtherRun), *Uuid::parse(bare), captures_);
            }),
            "capture belongs to another run");
}

TEST_F(Evidence, ExportWritesTheArchiveOutsideTheDataFolder) {
  Value cap = capture();
  Value manifest = seal_run_evidence(seal_inputs(cap));
  EXPECT_EQ(evidence_status(root_, run_), (Value{{"available", true}, {"manifest", manifest}}));
  EXPECT_EQ(evidence_status(root_, *Uuid::parse(kEvidenceOtherRun)), (Value{{"available", false}}));

  const fs::path dest = dir_.path() / "out" / "e.tar.zst";
  fs::create_directories(dest.parent_path());
  // An existing file outside the data folder is replaced by the export, unlike the destinations
  // refused further down.
  std::ofstream(dest) << "earlier";
  EXPECT_EQ(export_evidence(root_, data_, run_, hold_export_destination(dest.string())),
            (Value{{"path", dest.string()}}));
  auto members = read_archive(dest);
  // Without logs there are five artifacts, the mesh and the four fixed files, so the archive has
  // six members with the manifest first.
  ASSERT_EQ(members.size(), 1 + manifest["artifacts"].size());
  EXPECT_EQ(members[0].first, "manifest.json");
  // The archived manifest is compared byte for byte with the stored one, not just as equal JSON.
  EXPECT_EQ(members[0].second, support::read_text(root_ / "runs" / kEvidenceRun / "manifest.json"));
  for (std::size_t i = 0; i < manifest["artifacts"].size(); ++i) {
    EXPECT_EQ(members[i + 1].first, manifest["artifacts"][i]["path"].get<std::string>());
  }
  // The archive is the only name in the folder, so no temporary was left next to it.
  EXPECT_EQ(entries(dest.parent_path()), 1u);

  // The destinations lie in the evidence root, in the sealed run and directly in the data folder.
  // None of them exists yet, so they are refused for where they are and not for what they would
  // overwrite.
  for (const fs::path& refused :
       {root_ / "x.tar.zst", root_ / "runs" / kEvidenceRun / "x.tar.zst", data_ / "agent.db"}) {
    EXPECT_EQ(evidence_failure([&] {
                export_evidence(root_, data_, run_, hold_export_destination(refused.string()));
              }),
              "cannot overwrite archived evidence");
  }
  // A relative destination is refused as well.
  EXPECT_NE(evidence_failure(
                [&] { export_evidence(root_, data_, run_, hold_export_destination("e.tar.zst")); }),
            "no error");
  // One appended byte changes the hash of the artifact, and the export must notice it before
  // anything appears at the destination.
  std::ofstream(root_ / "runs" / kEvidenceRun / "print.gcode", std::ios::app) << "!";
  const fs::path second = dir_.path() / "out" / "f.tar.zst";
  EXPECT_EQ(evidence_failure([&] {
              export_evidence(root_, data_, run_, hold_export_destination(second.string()));
            }),
            "archive artifact is corrupted");
  EXPECT_EQ(entries(dest.parent_path()), 1u);
  EXPECT_FALSE(fs::exists(data_ / "agent.db"));
}

// A caller's path that did not open at the call fails its entry, even once it leads somewhere:
// before, a path flipped between absent and a link to the endpoint file put the token into the
// evidence, copied by its name after the handler's judge had nothing to judge.
TEST_F(Evidence, APathThatDidNotOpenAtTheCallFailsItsEntryAndIsNeverReadByName) {
  const fs::path secret = write("data/agent.endpoint", "{\"token\":\"secret\"}");
  const fs::path flip = dir_.path() / "flip" / "part.stl";
  const fs::path gcode = dir_.path() / "flip" / "print.gcode";
  const fs::path log = dir_.path() / "flip" / "slice.log";
  const Value list = objects({flip});
  // The "flip" folder does not exist yet, so each of these opens fails and what is stored is the
  // error text.
  const OpenedFiles opened = open_paths(list);
  const OpenedFiles at_prepare =
      open_paths(Value::array({{{"path", gcode.string()}}, {{"path", log.string()}}}));
  fs::create_directories(flip.parent_path());
  // Now the same names lead to the secret, and any later open by name would succeed.
  for (const auto& link : {flip, gcode, log}) fs::create_symlink(secret, link);
  const std::size_t before = (capture(), entries(root_ / "captures"));

  // The reported error is the one from the time of the call, although the path would open by now.
  EXPECT_EQ(evidence_failure([&] { store_artifacts(root_, run_, list, opened); }),
            "reading " + flip.string() + ": No such file or directory");
  // With no entry at all for the path the message differs, and the file is still not opened by its
  // name.
  EXPECT_EQ(evidence_failure([&] { store_artifacts(root_, run_, list, {}); }),
            "reading " + flip.string() + ": not opened at the call");
  EXPECT_EQ(entries(root_ / "captures"), before);

  const Value cap = capture();
  const Value preparation = Value{{"recipe", 1}};
  PrepareWork work{gcode,
                   *build_recording_identity(run_, preparation),
                   Value{{"capture_id", cap["capture_id"]}},
                   preparation,
                   run_,
                   std::pair{root_, std::string("tail line")},
                   at_prepare};
  EXPECT_EQ(evidence_failure([&] { prepare_blocking(work); }),
            "reading " + gcode.string() + ": No such file or directory");
  SealInputs seal =
      seal_inputs(cap, Value{{"log_files", Value::array({{{"path", log.string()}}})}});
  // seal_inputs has just opened the log through the new link, so the earlier failed result is put
  // back in its place.
  seal.opened = at_prepare;
  EXPECT_EQ(evidence_failure([&] { seal_run_evidence(seal); }),
            "reading " + log.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "runs" / kEvidenceRun));
  // Looks through each regular file under the evidence root for a copy of the secret, including
  // whatever a failed attempt might have left.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_NE(support::read_text(entry.path()), support::read_text(secret)) << entry.path();
  }
}

// Evidence files are the store's own and are read within a bound: a manifest grown past it is
// refused before it is read, not loaded whole.
TEST_F(Evidence, AnOversizedDocumentIsRefusedBeforeItIsRead) {
  const fs::path manifest = root_ / "runs" / kEvidenceRun / "manifest.json";
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << "{}";
  // One byte over the limit, so the boundary itself is what gets tested.
  fs::resize_file(manifest, kMaxDocumentBytes + 1);  // sparse: no disk is used
  EXPECT_EQ(evidence_failure([&] { evidence_status(root_, run_); }),
            "reading " + manifest.string() + ": larger than 96 MiB");
}

// Through a second mount point of the data folder the export's destination has other names
// than the data folder's: it is judged by what its folder is. The folder is the one held at the
// call: a link on the way swapped before the archive is written changes nothing.
TEST_F(Evidence, ExportThroughASecondMountPointOrASwappedLinkNeverLandsInTheDataFolder) {
  // Sealed through the ordinary path first, so the exports below have a run to write.
  const Value manifest = seal_run_evidence(seal_inputs(capture()));
  std::ofstream(data_ / "agent.db") << "SQLite format 3";
  // Makes the data folder reachable under a second path. Where the system does not permit this,
  // the test is skipped with the reason.
  support::PrivateBind second(data_, dir_.path() / "second");
  if (!second.refused().empty()) GTEST_SKIP() << second.refused();
  const fs::path other = dir_.path() / "second";
  // Comparing path texts would let these through, since none of them starts with the data folder's
  // own name.
  for (const fs::path& refused : {other / "agent.db", other / "print-evidence" / "x.tar.zst",
                                  other / "print-evidence" / "runs" / kEvidenceRun / "x.tar.zst"}) {
    EXPECT_EQ(evidence_failure([&] {
                export_evidence(root_, data_, run_, hold_export_destination(refused.string()));
              }),
              "cannot overwrite archived evidence")
        << refused;
  }
  EXPECT_EQ(support::read_text(data_ / "agent.db"), "SQLite format 3");

  fs::create_directories(dir_.path() / "out");
  fs::create_directory_symlink(dir_.path() / "out", dir_.path() / "chosen");
  const fs::path dest = dir_.path() / "chosen" / "agent.db";
  // The destination folder is held while "chosen" still leads to "out". The link is then pointed
  // at the data folder, where a file of the same name, agent.db, waits to be overwritten.
  const ExportDestination held = hold_export_destination(dest.string());
  fs::remove(dir_.path() / "chosen");
  fs::create_directory_symlink(other, dir_.path() / "chosen");
  // The result repeats the path as the caller wrote it, while the archive itself goes to the
  // folder that was held.
  EXPECT_EQ(export_evidence(root_, data_, run_, held), (Value{{"path", dest.string()}}));
  EXPECT_EQ(read_archive(dir_.path() / "out" / "agent.db").size(),
            1 + manifest["artifacts"].size());
  // The database keeps its content, so the swapped link was not followed.
  EXPECT_EQ(support::read_text(data_ / "agent.db"), "SQLite format 3");
}

}  // namespace
}  // namespace traceability

namespace traceability {
namespace {

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // A directory iterator gives its entries in no particular order, so they are sorted to compare
  // with a fixed list.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Beside a caller's destination no start of the agent's looks for leftovers, so a kill at any
// step before the file is whole must leave no name there: the slice output's write, an export's
// archive, a recording's plain file (and its stream in the temporary folder) are made with no
// name until they are published. Before, a hidden ".tmpXXXXXX" (or an atomic writer's temporary)
// stood there for as long as the write went on, and for good after a kill.
TEST(CallerDestinationTemporaries, NothingIsNamedBesideTheDestinationBeforeItIsWhole) {
  support::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // A file of the caller's own, so the checks also show that it stays untouched in the listing.
  std::ofstream(out / "mine.txt") << "mine";
  const std::vector<std::string> before = {"mine.txt"};
  // Holds the destination's folder open. The archive and the first recording below are created
  // through the same descriptor.
  const auto held = base::CallerDestination::open(out / "plate.gcode");

  int pieces = 0;
  std::vector<std::string> during;
  held.write(
      [&]() -> std::string_view {
        // The second call comes after the first piece was handed over, so the folder is listed in
        // the middle of the write. Two pieces are delivered, and the empty third one ends the
        // output.
        if (pieces == 1) during = names_in(out);
        return pieces++ < 2 ? std::string_view("G1 X1\n") : std::string_view();
      },
      base::AtomicWriteOptions{.temp_extension = "gcode.tmp", .create_parent = false});
  EXPECT_EQ(during, before) << "slice output";
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"mine.txt", "plate.gcode"}));
  // Each step removes what it published, so the next one starts again from the same listing.
  fs::remove(out / "plate.gcode");

  {
    // The block ends the life of the temporary before the published file is removed.
    TempFile archive = TempFile::create_at(held.folder_fd(), out);
    archive.write_all("archive bytes");
    EXPECT_EQ(names_in(out), before) << "export";
    archive.publish("run.tar.zst");
    EXPECT_EQ(support::read_text(out / "run.tar.zst"), "archive bytes");
  }
  fs::remove(out / "run.tar.zst");
  {
    // Leaves the scope without being published, as an export does when it fails after writing.
    TempFile dropped = TempFile::create_at(held.folder_fd(), out);
    dropped.write_all("never published");
  }
  EXPECT_EQ(names_in(out), before) << "an export that failed";

  // Runs the recording's temporary file both ways, created through the held folder descriptor and
  // created from the path of the folder.
  for (const bool beside : {true, false}) {
    auto plain = beside ? recording::TempFile::create_at(held.folder_fd(), out)
                        : recording::TempFile::create(out);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_EQ(::write(plain->fd(), "mp4", 3), 3);
    EXPECT_EQ(names_in(out), before) << "recording " << beside;
    // The name appears with the commit, after the bytes have been written.
    ASSERT_TRUE(plain->commit("x.mp4")) << beside;
    EXPECT_EQ(support::read_text(out / "x.mp4"), "mp4");
    fs::remove(out / "x.mp4");
  }
}

}  // namespace
}  // namespace traceability
