/*
 * Exercises the intake both through take_in_attachments, as a turn calls it, and through
 * take_in_file with an IntakeState whose budget a test has preset. Helpers write models, ZIPs and
 * 3MFs under a harness's root; a coroutine is run to its end, and parts, recorded steps and
 * failures (as JSON text) are compared exactly, order included. Several tests use hard links,
 * links, a second mount point or a name switched midway to check that a caller's file is known by
 * what it is and not by its name. Building the archives needs python3.
 */
#include "assistant/intake/intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "assistant/intake/file.hpp"
#include "assistant/intake/intake_testing.hpp"
#include "assistant/intake/picture.hpp"
#include "platform/child_process.hpp"
#include "support/cube_stl.hpp"
#include "support/private_bind.hpp"

namespace assistant::intake {
namespace {

namespace fs = std::filesystem;
using testing::failure_texts;
using testing::IntakeHarness;

// support::box_stl(x, y, z) at `path`, its folder made first.
void write_box_stl(const fs::path& path, float x, float y, float z) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << support::box_stl(x, y, z);
}

// The view carries its length, so data with zero bytes is written whole; the STL head in a later
// test has them in its count, 12,000,000 being 0x00B71B00.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a ZIP with python's zipfile: each (name, source file) pair; a source "@N" writes N
// empty entries named e<i>.txt.
void make_zip(const fs::path& zip, const std::vector<std::pair<std::string, fs::path>>& entries) {
  // zipfile stores entries uncompressed unless told otherwise, so repetitive content, such as the
  // 3 MiB of one letter in a later test, does not run into the archive's ratio limit.
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  for (const auto& [name, source] : entries) {
    // The "@N" form is looked for in the name, and the source is then unused: {"@501", {}} writes
    // e0.txt to e500.txt.
    if (name.starts_with("@")) {
      script += "for i in range(" + name.substr(1) + "): z.writestr('e%d.txt'%i,'')\n";
    } else {
      // Raw triple-quoted Python strings take backslashes and single quotes as they are; only
      // three quotes in a row would end one early.
      script += "z.write(r'''" + source.string() + "''', r'''" + name + "''')\n";
    }
  }
  script += "z.close()\n";
  // write_text makes the ZIP's folder on the way, which python's ZipFile would not do.
  const fs::path py = zip.parent_path() / "make_zip.py";
  write_text(py, script);
  auto made = platform::run_child({.argv = {"python3", py.string(), zip.string()}});
  // ASSERT_TRUE needs a function that returns void, and it leaves this helper only: the calling
  // test runs on with the failure recorded.
  ASSERT_TRUE(made && platform::exited_cleanly(*made));
  // parts.zip is built inside a folder that is attached later, so the script must not stay there.
  fs::remove(py);
}

requests::Attachment path_attachment(const fs::path& p) {
  return requests::Attachment{requests::Attachment::Path{p}};
}
requests::Attachment url_attachment(std::string url) {
  return requests::Attachment{requests::Attachment::Url{std::move(url)}};
}
requests::Attachment image_attachment(std::string mime, std::string data) {
  return requests::Attachment{requests::Attachment::Image{std::move(mime), std::move(data)}};
}

// Runs a whole intake that nobody cancels: the sender is never used. Should the outcome be
// Cancelled all the same, std::get throws and the test ends there.
IntakeResult take_in(IntakeHarness& h, const std::vector<requests::Attachment>& attachments) {
  auto [sender, receiver] = CancelSender::make();
  auto context = h.context();
  auto outcome = h.run(take_in_attachments(attachments, context, receiver));
  EXPECT_TRUE(std::holds_alternative<IntakeResult>(outcome));
  return std::get<IntakeResult>(std::move(outcome));
}

TEST(IntakeState, BudgetPartsAndTheOneLimitNote) {
  IntakeState s;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(add_part(s, new_part("n", "/p", "box/sub/part.stl", std::nullopt, PartKind::Stl)));
  }
  EXPECT_EQ(s.parts.back().part_id, "p200");
  // The 201st part is refused and cuts the turn. The failure takes its name from the last piece of
  // the source: "box/sub/part.stl" is reported as "part.stl".
  EXPECT_FALSE(add_part(s, new_part("n", "/p", "box/sub/part.stl", std::nullopt, PartKind::Stl)));
  EXPECT_TRUE(s.cut);
  note_limit(s, "later", LimitKind::Triangles);  // a cut turn keeps its first note only
  EXPECT_TRUE(parts_full(s, "x"));
  EXPECT_EQ(failure_texts(s.failures),
            std::vector<std::string>{
                R"J({"kind":"limit_exceeded","name":"part.stl","what":"parts (limit 200)"})J"});

  IntakeState link;
  for (int i = 0; i < 200; ++i) add_part(link, new_part("n", "/p", "x", {}, PartKind::Stl));
  // A link as the source loses its query, and its last piece is percent-decoded: "My%20Part.stl?x"
  // is reported as "My Part.stl".
  add_part(link, new_part("n", "/p", "https://h.example/dl/My%20Part.stl?x", std::nullopt,
                          PartKind::Stl));
  EXPECT_EQ(failure_texts(link.failures),
            std::vector<std::string>{
                R"J({"kind":"limit_exceeded","name":"My Part.stl","what":"parts (limit 200)"})J"});
}

TEST(IntakeState, NamesSummariesAndTheNote) {
  EXPECT_EQ(new_part(std::string(300, 'a'), "", "", {}, PartKind::Stl).name.size(), 255u);
  // "я" is two bytes: a cut at 255 would split the 128th letter, so 127 letters stay.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "я";
  EXPECT_EQ(new_part(letters, "", "", {}, PartKind::Stl).name.size(), 254u);
  // The kinds come in a fixed order, not in that of the files: the STEP is counted before the 3MF
  // that precedes it in the list. The case of an extension does not matter, and d.txt is not
  // counted.
  EXPECT_EQ(kinds_summary({"a.stl", "b.STL", "c.3mf", "d.txt", "e.step"}), "2 STL, 1 STEP, 1 3MF");
  EXPECT_EQ(kinds_summary({"d.txt"}), "0");
  // The slash at the end leaves the path without a file name, and the folder's own name is still
  // found.
  EXPECT_EQ(display_name("/tmp/box/"), "box");

  IntakeState s;
  // 12.3f is not exactly 12.3: widened to double for the JSON it prints as 12.300000190734863,
  // which the expected note spells out.
  add_part(s, new_part("b", "/x/b.stl", "box/b.stl", std::array<float, 3>{20, 10, 12.3f},
                       PartKind::Stl));
  add_part(s, new_part("s", "/x/s.step", "box/s.step", std::nullopt, PartKind::Step));
  s.failures.push_back({failure::Unsupported{"x.obj"}});
  auto result = finish_intake(s, true);
  EXPECT_EQ(
      attachments_note(result),
      "Вложения:\n"
      R"J({"parts":[{"kind":"stl","name":"b","part_id":"p1","size_mm":[20.0,10.0,12.300000190734863],"source":"box/b.stl"},)J"
      R"J({"kind":"step","name":"s","part_id":"p2","size_mm":null,"source":"box/s.step"}],)J"
      R"J("warnings":[{"kind":"unsupported","name":"x.obj"}]})J");
  // The second argument says whether a model was attached at all. With one, no parts and no other
  // failure, the result gets no_models_found; a message with pictures only gets nothing.
  IntakeState empty;
  EXPECT_EQ(failure_texts(finish_intake(empty, true).failures),
            std::vector<std::string>{R"J({"kind":"no_models_found"})J"});
  IntakeState images_only;
  EXPECT_TRUE(finish_intake(images_only, false).failures.empty());
}

TEST(Pictures, CheckedBySignatureAndSize) {
  struct Case {
    std::string data;
    std::string result;  // the type, or the reason
  };
  // The accepted ones are mere beginnings of pictures, since only the signature and the base64 are
  // judged. "iVBORw0KGgo" has 11 characters, not a multiple of four. The last case, 4,194,305
  // characters, has a wrong length too, yet it is reported as too large: the size is checked
  // before the base64.
  const Case cases[] = {
      {"iVBORw0KGgoAAAANSUhEUg==", "image/png"},
      {"/9j/4AAQSkZJRg==", "image/jpeg"},
      {"UklGRiQAAABXRUJQVlA4IA==", "image/webp"},
      {"bm90IGFuIGltYWdl", "not a PNG, JPEG or WebP picture"},
      {"iVBORw0KGgo", "the picture data is not valid base64"},
      {"iVBO Rw0KGgoAAAANSUhEUg=", "the picture data is not valid base64"},
      {"", "the picture data is not valid base64"},
      // One text for one picture: the unused bits of the last character are zero, past the
      // signature as well.
      {"QR==", "the picture data is not valid base64"},
      {"iVBORw0KGgoAAAANSUhEUh==", "the picture data is not valid base64"},
      // A byte above 0x7F, which libsodium alone takes for a letter.
      {"iVBORw0KGgoAAAANSUhE\x80\x80\x80\x80", "the picture data is not valid base64"},
      {std::string(kPictureMaxBase64Bytes + 1, 'A'),
       "the picture is too large (limit 4194304 bytes of base64)"},
  };
  for (const auto& c : cases) {
    auto got = check_picture(c.data);
    // `result` is compared with the type of an accepted picture or the reason for a refused one.
    // The message prints 30 characters only, because the last case is over 4 MB long.
    EXPECT_EQ(got ? got->mime : got.error(), c.result) << c.data.substr(0, 30);
  }
}

TEST(Intake, FolderWithFilesArchivesAndAFifo) {
  IntakeHarness h;
  const fs::path box = h.root() / "box";
  write_box_stl(box / "b.stl", 20, 10, 5);
  write_text(box / "notes.txt", "hello");
  const fs::path src = h.root() / "src";
  write_box_stl(src / "one.stl", 1, 2, 3);
  write_box_stl(src / "two.stl", 4, 5, 6);
  write_text(src / "m.step", "ISO-10303-21;");
  write_text(src / "readme.txt", "x");
  make_zip(src / "inner.zip", {{"x.stl", src / "one.stl"}});
  // readme.txt and inner.zip leave no trace: the archive's step counts 2 STL and 1 STEP, and no
  // failure names them. A ZIP within a ZIP is not unpacked.
  make_zip(box / "parts.zip", {{"one.stl", src / "one.stl"},
                               {"two.stl", src / "two.stl"},
                               {"m.step", src / "m.step"},
                               {"readme.txt", src / "readme.txt"},
                               {"inner.zip", src / "inner.zip"}});
  // Opening a FIFO for reading waits for a writer, so an intake that opened one would hang here.
  // The one inside the folder is left out without a failure, while the one attached by itself is
  // reported.
  ASSERT_EQ(::mkfifo((box / "q.stl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((h.root() / "p.stl").c_str(), 0600), 0);
  write_text(h.root() / "model.obj", "v 0 0 0");

  // Pictures are named by their place among all the attachments, not among the pictures: the bad
  // one is sixth in this list and is reported as "image 6".
  auto result = take_in(
      h, {path_attachment(box), path_attachment(h.root() / "p.stl"),
          path_attachment(h.root() / "model.obj"), path_attachment(h.root() / "missing.stl"),
          image_attachment("image/jpeg", "iVBORw0KGgoAAAANSUhEUg=="),
          image_attachment("image/png", "bm90IGFuIGltYWdl"), path_attachment("/dev/zero")});
  // The folder and the archive in it give steps; b.stl and the files attached singly give none.
  EXPECT_EQ(h.steps(), (std::vector<std::string>{
                           "intake running box", "intake done box: 1 STL, 1 ZIP",
                           "intake running parts.zip", "intake done parts.zip: 2 STL, 1 STEP"}));
  ASSERT_EQ(result.parts.size(), 4u);
  EXPECT_EQ(result.parts[0].name, "b");
  EXPECT_EQ(result.parts[0].source, "box/b.stl");
  EXPECT_EQ(result.parts[0].size_mm, (std::array<float, 3>{20, 10, 5}));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(result.parts[i].source, "box/parts.zip");
  // The archive was written as one.stl, two.stl, m.step, but its parts come as m.step, one.stl,
  // two.stl, so the order is not that of the entries.
  EXPECT_EQ(result.parts[1].kind, PartKind::Step);
  EXPECT_FALSE(result.parts[1].size_mm);
  EXPECT_EQ(result.parts[2].size_mm, (std::array<float, 3>{1, 2, 3}));
  EXPECT_TRUE(result.parts[3].path.string().starts_with((h.assistant_dir() / "archives").string()));
  EXPECT_EQ(
      failure_texts(result.failures),
      (std::vector<std::string>{
          R"J({"kind":"unreadable","message":"not a regular file","name":"p.stl"})J",
          R"J({"kind":"unsupported","name":"model.obj"})J",
          R"J({"kind":"unreadable","message":"No such file or directory","name":"missing.stl"})J",
          R"J({"kind":"unreadable","message":"not a PNG, JPEG or WebP picture","name":"image 6"})J",
          R"J({"kind":"unreadable","message":"not a regular file","name":"zero"})J"}));
  ASSERT_EQ(result.pictures.size(), 1u);
  // The type found in the data stands, not the "image/jpeg" that the attachment claimed.
  EXPECT_EQ(result.pictures[0].mime, "image/png");
  EXPECT_EQ(result.pictures[0].data, "iVBORw0KGgoAAAANSUhEUg==");
}

// The agent's own files (the endpoint file with the session token, the database) are never
// taken in, whatever name reaches them: a hard link, a link, a hard link in an attached folder.
TEST(Intake, TheAgentsOwnFilesAreNotTakenInUnderAnyName) {
  IntakeHarness h;
  const fs::path data = h.root() / "data";
  write_text(data / "agent.endpoint", "{\"token\":\"secret\"}");
  write_text(data / "agent.db", "SQLite format 3");
  // A STEP is accepted without being read, so no reader would stumble over this content: only the
  // judge stands between the endpoint file and the parts.
  fs::create_hard_link(data / "agent.endpoint", h.root() / "e.step");
  fs::create_hard_link(data / "agent.db", h.root() / "d.stl");
  fs::create_symlink(data / "agent.endpoint", h.root() / "l.step");
  fs::create_directories(h.root() / "box");
  fs::create_hard_link(data / "agent.endpoint", h.root() / "box" / "k.step");
  // An ordinary neighbour of the refused link: one refusal must not end the intake of the folder.
  write_text(h.root() / "box" / "m.step", "ISO-10303-21;");

  auto [sender, receiver] = CancelSender::make();
  auto context = h.context();
  // The judge learns the agent's own files from this folder, so it has to be the one that the
  // links lead into, set before the run.
  context.data_dir = data;
  auto outcome = h.run(take_in_attachments(
      {path_attachment(h.root() / "e.step"), path_attachment(h.root() / "d.stl"),
       path_attachment(h.root() / "l.step"), path_attachment(h.root() / "box")},
      context, receiver));
  ASSERT_TRUE(std::holds_alternative<IntakeResult>(outcome));
  const auto& result = std::get<IntakeResult>(outcome);
  ASSERT_EQ(result.parts.size(), 1u);
  EXPECT_EQ(result.parts[0].source, "box/m.step");
  // The keys stand in alphabetical order because nlohmann::json keeps its objects sorted, whatever
  // order they were set in.
  auto own = [](const std::string& name) {
    return R"J({"kind":"unreadable","message":"lies in the agent's data folder","name":")J" + name +
           "\"}";
  };
  // A file found in an attached folder is reported with the folder's name, box/k.step; those
  // attached singly go by their file name.
  EXPECT_EQ(
      failure_texts(result.failures),
      (std::vector<std::string>{own("e.step"), own("d.stl"), own("l.step"), own("box/k.step")}));
}

// Through a second mount point of the data folder (a home in a container) the agent's files have
// other names and one link each: they are still known by what they are, attached alone or in a
// folder. The mount is made before the harness's threads, which share it then.
TEST(Intake, TheAgentsOwnFilesAreNotTakenInThroughASecondMountPoint) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/intake-mounts-XXXXXX";
  const fs::path top = ::mkdtemp(tmpl);
  const fs::path data = top / "data";
  write_text(data / "agent.endpoint", "{\"token\":\"secret\"}");
  write_text(data / "agent.db", "SQLite format 3");
  // A model in a subfolder of the data folder is refused as well, not only the endpoint file and
  // the database.
  write_text(data / "models" / "kept.step", "ISO-10303-21;");
  // The optional lets both ways out destroy the bind before remove_all deletes the tree that holds
  // its two ends.
  std::optional<support::PrivateBind> second;
  second.emplace(data, top / "second");
  const std::string refused = second->refused();
  // Where the bind cannot be made the test is skipped with the reason given, not failed.
  if (!refused.empty()) {
    second.reset();
    fs::remove_all(top);
    GTEST_SKIP() << refused;
  }
  {
    // The inner scope ends the harness before the bind is reset and the folders are removed.
    IntakeHarness h;
    auto [sender, receiver] = CancelSender::make();
    auto context = h.context();
    context.data_dir = data;
    auto outcome = h.run(take_in_attachments(
        {path_attachment(top / "second" / "agent.endpoint"),
         path_attachment(top / "second" / "agent.db"), path_attachment(top / "second" / "models")},
        context, receiver));
    ASSERT_TRUE(std::holds_alternative<IntakeResult>(outcome));
    const auto& result = std::get<IntakeResult>(outcome);
    EXPECT_TRUE(result.parts.empty());
    auto own = [](const std::string& name) {
      return R"J({"kind":"unreadable","message":"lies in the agent's data folder","name":")J" +
             name + "\"}";
    };
    EXPECT_EQ(failure_texts(result.failures),
              (std::vector<std::string>{own("agent.endpoint"), own("agent.db"),
                                        own("models/kept.step")}));
  }
  second.reset();
  fs::remove_all(top);
}

TEST(Intake, FolderAndArchiveLimits) {
  IntakeHarness h;
  const fs::path many = h.root() / "many";
  // One file over kFolderMaxFiles refuses the folder as a whole: none of the first 200 becomes a
  // part.
  for (int i = 0; i < 201; ++i) write_box_stl(many / ("m" + std::to_string(i) + ".stl"), 1, 1, 1);
  // 501 entries are one over kArchiveMaxEntries. Neither of these limits cuts the turn, which is
  // why big.zip is still tried after the folder has failed.
  make_zip(h.root() / "big.zip", {{"@501", {}}});
  auto result = take_in(h, {path_attachment(many), path_attachment(h.root() / "big.zip")});
  EXPECT_TRUE(result.parts.empty());
  EXPECT_EQ(h.steps(),
            (std::vector<std::string>{"intake running many", "intake failed many",
                                      "intake running big.zip", "intake failed big.zip"}));
  EXPECT_EQ(
      failure_texts(result.failures),
      (std::vector<std::string>{
          R"J({"kind":"limit_exceeded","name":"many","what":"model files (limit 200)"})J",
          R"J({"kind":"limit_exceeded","name":"big.zip","what":"archive entries (limit 500)"})J"}));
}

TEST(Intake, ArchiveOverTheTurnBudgetCutsTheTurn) {
  IntakeHarness h;
  const fs::path src = h.root() / "src";
  write_text(src / "r.stl", std::string(3 << 20, 'x'));
  make_zip(h.root() / "a.zip", {{"r.stl", src / "r.stl"}});
  IntakeState state;
  // The archive's 3 MiB would fit its own limit of 1 GiB but not the 1 MiB left here. The failure
  // therefore names the cache size and the turn is cut.
  state.bytes_used = state.max_cache_bytes - (1 << 20);  // 1 MiB left
  auto context = h.context();
  // Called directly, because take_in_attachments starts from an IntakeState of its own and a
  // preset budget could not be passed in.
  h.run(take_in_file(h.root() / "a.zip", "a.zip", context, state));
  EXPECT_TRUE(state.cut);
  EXPECT_EQ(
      failure_texts(state.failures),
      std::vector<std::string>{
          R"J({"kind":"limit_exceeded","name":"a.zip","what":"cache size (limit 4294967296 bytes)"})J"});
}

TEST(Intake, LargeStlCountsItsEstimateOrCutsTheTurn) {
  IntakeHarness h;
  const fs::path big = h.root() / "big.stl";
  {
    // More than the 10,000,000 triangles read from one file, fewer than the 60,000,000 a turn may
    // use.
    const std::uint32_t n = 12000000;
    std::string head(80, ' ');
    // The count is copied as it lies in memory, which on a little-endian machine is the byte order
    // the format asks for.
    head.append(reinterpret_cast<const char*>(&n), 4);
    write_text(big, head);
    fs::resize_file(big, 84 + 50ull * n);  // sparse: the reader refuses it from its size
  }
  auto context = h.context();
  IntakeState roomy;
  h.run(take_in_file(big, "big.stl", context, roomy));
  ASSERT_EQ(roomy.parts.size(), 1u);
  // The mesh was not read, so there is nothing to measure; the triangles charged below come from
  // the file's size.
  EXPECT_FALSE(roomy.parts[0].size_mm);
  EXPECT_EQ(roomy.triangles_used, 12000000u);

  IntakeState tight;
  // Leaves 9,000,000, less than the per-file cap. The read is then stopped by the budget, and the
  // same file that was just accepted is dropped with a limit note.
  tight.triangles_used = 51000000;
  h.run(take_in_file(big, "big.stl", context, tight));
  EXPECT_TRUE(tight.parts.empty());
  EXPECT_EQ(
      failure_texts(tight.failures),
      std::vector<std::string>{
          R"J({"kind":"limit_exceeded","name":"big.stl","what":"triangles (limit 60000000)"})J"});
}

TEST(Intake, LinksThatAreNotFetched) {
  IntakeHarness h;
  // Each link is sorted by its text alone. A model link over http fails for its scheme, a known
  // site asks for a manual download, and an https page that is no model is unsupported, however
  // the scheme is capitalised.
  auto result =
      take_in(h, {url_attachment("  http://models.test.example/x.stl  "),
                  url_attachment("https://www.printables.com/model/1-box"),
                  url_attachment("https://models.test.example/page.html"),
                  url_attachment("HTTPS://models.test.example/page.html"),
                  url_attachment("Https://models.test.example/"), url_attachment("not a link"),
                  // Pasted as a browser shows them: read as the browser reads them.
                  url_attachment("http://models.test.example/files/модель 1.stl"),
                  url_attachment("https://www.printables.com/model/1-коробка"),
                  url_attachment("https://www.printables.com\\model\\2-box")});
  // No download was started, so no step was recorded.
  EXPECT_TRUE(h.steps().empty());
  // Failures quote the link as it was pasted, less the spaces around it, and not the encoded form
  // it was parsed into: Cyrillic letters, inner spaces and backslashes come back unchanged. The
  // doubled backslashes are JSON's escape for single ones.
  EXPECT_EQ(
      failure_texts(result.failures),
      (std::vector<std::string>{
          R"J({"kind":"download_failed","message":"only https links are accepted","url":"http://models.test.example/x.stl"})J",
          R"J({"kind":"needs_manual_download","url":"https://www.printables.com/model/1-box"})J",
          R"J({"kind":"unsupported","name":"https://models.test.example/page.html"})J",
          R"J({"kind":"unsupported","name":"HTTPS://models.test.example/page.html"})J",
          R"J({"kind":"unsupported","name":"Https://models.test.example/"})J",
          R"J({"kind":"unsupported","name":"not a link"})J",
          R"J({"kind":"download_failed","message":"only https links are accepted","url":"http://models.test.example/files/модель 1.stl"})J",
          R"J({"kind":"needs_manual_download","url":"https://www.printables.com/model/1-коробка"})J",
          R"J({"kind":"needs_manual_download","url":"https://www.printables.com\\model\\2-box"})J"}));
}

}  // namespace
}  // namespace assistant::intake

namespace assistant::intake {
namespace {

// A 3MF of `objects` one-triangle objects, each in the build; with the author's process
// settings when `layer_height` is given.
void make_3mf(const fs::path& path, int objects, std::optional<std::string> layer_height) {
  std::string resources, build;
  for (int i = 1; i <= objects; ++i) {
    // Object i is the triangle (0,0,0), (i,0,0), (0,2,3), so its box measures i x 2 x 3 and the
    // objects can be told apart by size.
    resources += fmt::format(
        R"J(<object id="{0}" name="obj{0}"><mesh><vertices><vertex x="0" y="0" z="0"/>)J"
        R"J(<vertex x="{0}" y="0" z="0"/><vertex x="0" y="2" z="3"/></vertices>)J"
        R"J(<triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)J",
        i);
    build += fmt::format(R"J(<item objectid="{}"/>)J", i);
  }
  // make_zip copies its entries from files, so the pieces are first written to a folder beside the
  // target, c.3mf.parts for c.3mf. It is removed at the end, before the folder around it is
  // attached.
  const fs::path dir = path.parent_path() / (path.filename().string() + ".parts");
  write_text(
      dir / "rels",
      R"J(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)J"
      R"J(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)J");
  write_text(
      dir / "model",
      fmt::format(
          R"J(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>{}</resources><build>{}</build></model>)J",
          resources, build));
  std::vector<std::pair<std::string, fs::path>> entries{{"_rels/.rels", dir / "rels"},
                                                        {"3D/3dmodel.model", dir / "model"}};
  if (layer_height) {
    // The value is written as a JSON string, "0.2" and not 0.2, and the test reads it back as
    // text.
    write_text(dir / "settings", R"J({"layer_height": ")J" + *layer_height + R"J("})J");
    entries.emplace_back("Metadata/project_settings.config", dir / "settings");
  }
  make_zip(path, entries);
  fs::remove_all(dir);
}

// A 3MF of a few KiB whose 15 levels of components, two to an object, place 32,768 copies of one
// fan of 200 triangles: 6.5 million triangles and 6.6 million vertices once expanded.
void make_component_tree_3mf(const fs::path& path) {
  // Each level places the next one twice, so 15 levels give 2^15 = 32,768 fans. Times 200
  // triangles that is 6,553,600, times 202 vertices 6,619,136. Neither passes 8,000,000 alone;
  // their sum, 13,172,736, does.
  constexpr int kLevels = 15;
  constexpr int kFan = 200;
  std::string resources;
  for (int k = 1; k <= kLevels; ++k) {
    // The last three numbers of the transform are the shift, so the second copy lies 1 higher in z
    // than the first.
    resources += fmt::format(
        R"J(<object id="{0}"><components><component objectid="{1}"/>)J"
        R"J(<component objectid="{1}" transform="1 0 0 0 1 0 0 0 1 0 0 1"/></components></object>)J",
        k, k + 1);
  }
  resources += fmt::format(R"J(<object id="{}"><mesh><vertices>)J", kLevels + 1);
  // Vertex 0 is the hub at the origin, and vertices 1 to 201 lie on the line x = 1. Triangle i
  // joins the hub to vertices i + 1 and i + 2, so 200 triangles need 202 vertices.
  for (int i = 0; i <= kFan + 1; ++i) {
    resources += fmt::format(R"J(<vertex x="{}" y="{}" z="0"/>)J", i == 0 ? 0 : 1, i);
  }
  resources += "</vertices><triangles>";
  for (int i = 0; i < kFan; ++i) {
    resources += fmt::format(R"J(<triangle v1="0" v2="{}" v3="{}"/>)J", i + 1, i + 2);
  }
  resources += "</triangles></mesh></object>";
  const fs::path dir = path.parent_path() / (path.filename().string() + ".parts");
  write_text(
      dir / "model",
      fmt::format(
          R"J(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>{}</resources><build><item objectid="1"/></build></model>)J",
          resources));
  make_zip(path, {{"3D/3dmodel.model", dir / "model"}});
  fs::remove_all(dir);
}

// The components are counted, not expanded: nothing is written for such a file and the turn is
// told which limit it passed.
TEST(Intake, ThreeMfWhoseComponentsExpandPastTheModelLimitIsRefusedBeforeExpanding) {
  IntakeHarness h;
  make_component_tree_3mf(h.root() / "tree.3mf");
  auto result = take_in(h, {path_attachment(h.root() / "tree.3mf")});
  EXPECT_TRUE(result.parts.empty());
  EXPECT_EQ(h.steps(),
            (std::vector<std::string>{"intake running tree.3mf", "intake failed tree.3mf"}));
  EXPECT_EQ(
      failure_texts(result.failures),
      std::vector<std::string>{
          R"J({"kind":"unreadable","message":"a 3MF model expands into more than 8000000 vertices and triangles","name":"tree.3mf"})J"});
  std::error_code ec;
  // With the error_code a missing assistant folder gives an empty walk and no exception, which
  // meets the expectation too: nothing was written.
  for (const auto& e : fs::recursive_directory_iterator(h.assistant_dir(), ec)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST(Intake, ThreeMfObjectsBecomePartsAndTheFirstAuthorWins) {
  IntakeHarness h;
  make_3mf(h.root() / "box/a/c.3mf", 3, "0.2");
  make_3mf(h.root() / "d.3mf", 1, "0.3");
  std::vector<std::string> seen;
  auto context = h.context();
  // Takes the place of the real conversion. It notes each layer height that reaches it and gives
  // it back as the settings, so the test can see both which files were converted and whose result
  // was kept.
  context.convert_author = [&seen](const model_intake::AuthorSettings& author,
                                   const std::vector<std::pair<std::string, std::string>>&) {
    seen.push_back(author.process.at("layer_height"));
    return std::optional<nlohmann::json>(nlohmann::json{
        {"settings", {{{"key", "layer_height"}, {"value", author.process.at("layer_height")}}}}});
  };
  auto [sender, receiver] = CancelSender::make();
  auto outcome = h.run(take_in_attachments(
      {path_attachment(h.root() / "box"), path_attachment(h.root() / "d.3mf")}, context, receiver));
  auto& result = std::get<IntakeResult>(outcome);
  EXPECT_EQ(h.steps(),
            (std::vector<std::string>{"intake running box", "intake done box: 1 3MF",
                                      "intake running c.3mf", "intake done c.3mf: 3 STL",
                                      "intake running d.3mf", "intake done d.3mf: 1 STL"}));
  ASSERT_EQ(result.parts.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // The source keeps the path inside the attached folder, "box/a/c.3mf", while the steps name
    // the file alone.
    EXPECT_EQ(result.parts[i].source, "box/a/c.3mf");
    EXPECT_EQ(result.parts[i].kind, PartKind::Stl);
    EXPECT_TRUE(fs::exists(result.parts[i].path));
  }
  // The third object, 3 wide by its number: the parts follow the order of the objects in the file.
  EXPECT_EQ(result.parts[2].size_mm, (std::array<float, 3>{3, 2, 3}));
  // The second file's settings are converted as well; the result still holds those of the first,
  // 0.2.
  EXPECT_EQ(seen, (std::vector<std::string>{"0.2", "0.3"}));
  ASSERT_TRUE(result.author_settings);
  EXPECT_EQ((*result.author_settings)["settings"][0]["value"], "0.2");
  EXPECT_TRUE(result.failures.empty());
}

// An attachment whose name is switched to one of the agent's own files once it has been judged
// is still read as the file that was judged. The switch comes at the archive's "running" step,
// which falls between the judge and the read.
TEST(Intake, AnAttachmentSwitchedAfterItsJudgeIsReadAsJudged) {
  struct Case {
    std::string label;
    fs::path attached;  // relative to the root
    fs::path switched;  // the name that turns into a link to the endpoint file
    std::string part;   // the part the model gives
    std::string source;
    std::string stored;  // the copy's place under the assistant folder, its hash left out
  };
  // In the first two cases the attached name is itself a link to the model. In the third the
  // folder is attached and a real file inside it gives way to a link.
  const std::vector<Case> cases{
      {"a ZIP that is a link", "m.zip", "m.zip", "in", "m.zip", "archives/in.stl"},
      {"a 3MF that is a link", "m.3mf", "m.3mf", "obj1", "m.3mf", "3mf/0/m.stl"},
      {"a ZIP in a folder", "box", "box/m.zip", "in", "box/m.zip", "archives/in.stl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    IntakeHarness h;
    const fs::path data = h.root() / "data";
    write_text(data / "agent.endpoint", "{\"token\":\"secret\"}");
    const fs::path model = h.root() / "models" / c.switched.filename();
    if (model.extension() == ".zip") {
      write_box_stl(h.root() / "src" / "in.stl", 1, 2, 3);
      make_zip(model, {{"in.stl", h.root() / "src" / "in.stl"}});
    } else {
      make_3mf(model, 1, std::nullopt);
    }
    const fs::path switched = h.root() / c.switched;
    fs::create_directories(switched.parent_path());
    // The original stays in models/ either way, so the switch replaces only the name that the
    // intake goes by.
    if (c.attached == c.switched) {
      fs::create_symlink(model, switched);
    } else {
      fs::copy_file(model, switched);
    }
    // Made beforehand under another name, so that the switch is one rename, which replaces the old
    // name in a single step. It lies outside box, where the folder's walk does not meet it.
    fs::create_symlink(data / "agent.endpoint", h.root() / "to-secret");

    auto context = h.context();
    context.data_dir = data;
    // The harness's recorder is copied before context.step is replaced, so the new step can still
    // pass everything on to it.
    auto record = context.step;
    const std::string running = "intake running " + c.switched.filename().string();
    context.step = [&, record](std::string_view label, core::AssistantStepState state,
                               std::string detail) {
      const std::string step =
          std::string(label) + " " + std::string(core::to_text(state)) + " " + detail;
      // The step is called in line, so the rename is finished before the read is started. For the
      // folder case "running box" does not match; the switch waits for "running m.zip", when the
      // walk and the judge are already over.
      if (step == running) fs::rename(h.root() / "to-secret", switched);
      record(label, state, std::move(detail));
    };
    auto [sender, receiver] = CancelSender::make();
    auto outcome =
        h.run(take_in_attachments({path_attachment(h.root() / c.attached)}, context, receiver));
    ASSERT_TRUE(std::holds_alternative<IntakeResult>(outcome));
    const auto& result = std::get<IntakeResult>(outcome);
    ASSERT_TRUE(fs::is_symlink(switched));  // the switch did happen
    EXPECT_EQ(failure_texts(result.failures), std::vector<std::string>{});
    EXPECT_EQ(result.parts.size(), 1u);
    // EXPECT and continue, not ASSERT, so that one failed case does not keep the others from
    // running.
    if (result.parts.size() != 1u) continue;
    EXPECT_EQ(result.parts[0].name, c.part);
    EXPECT_EQ(result.parts[0].source, c.source);
    // The part is the agent's own copy: <room>/<16 hex digits>/<file> under the assistant folder.
    const fs::path stored = result.parts[0].path.lexically_relative(h.assistant_dir());
    std::vector<std::string> pieces(stored.begin(), stored.end());
    ASSERT_GE(pieces.size(), 3u) << stored;
    EXPECT_EQ(pieces[1].size(), 16u) << stored;
    // The hash is checked for its length only and then taken out: archives/<16 digits>/in.stl is
    // compared as archives/in.stl, and 3mf/<16 digits>/0/m.stl as 3mf/0/m.stl.
    pieces.erase(pieces.begin() + 1);
    std::string kept;
    for (const auto& piece : pieces) kept += (kept.empty() ? "" : "/") + piece;
    EXPECT_EQ(kept, c.stored);
  }
}

// The reads of a judged file go to its descriptor, whatever its name leads to by then; an open
// that failed at the judge is reported as the reader reports it and never tried again by name.
TEST(Intake, AJudgedFileIsReadFromItsDescriptorOnly) {
  IntakeHarness h;
  write_box_stl(h.root() / "models" / "box.stl", 1, 2, 3);
  // A solid without triangles: had it been read through the switched name, it could not give the
  // one triangle and the 1 x 2 x 3 box expected below.
  write_text(h.root() / "secret.stl", "solid secret\nendsolid secret\n");
  const fs::path link = h.root() / "l.stl";
  fs::create_symlink(h.root() / "models" / "box.stl", link);
  auto context = h.context();

  // The open has to come before the link is replaced, as it does in the intake: from here on the
  // descriptor, not the name, holds the box.
  JudgedFile judged{std::make_shared<const base::CallerFile>(base::CallerFile::open(link)), {}};
  fs::remove(link);
  fs::create_symlink(h.root() / "secret.stl", link);
  IntakeState state;
  h.run(take_in_file(link, "l.stl", context, state, judged));
  EXPECT_EQ(failure_texts(state.failures), std::vector<std::string>{});
  ASSERT_EQ(state.parts.size(), 1u);
  EXPECT_EQ(state.parts[0].size_mm, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(state.triangles_used, 1u);

  IntakeState failed;
  // The name now leads to a file that could be opened, yet the error kept from the judge decides.
  // It reaches the reader with descriptor -1 and comes back in the reader's own wording, with "io:
  // " in front.
  h.run(take_in_file(
      link, "l.stl", context, failed,
      JudgedFile{nullptr, std::make_error_code(std::errc::no_such_file_or_directory)}));
  EXPECT_TRUE(failed.parts.empty());
  EXPECT_EQ(
      failure_texts(failed.failures),
      std::vector<std::string>{
          R"J({"kind":"unreadable","message":"io: No such file or directory","name":"l.stl"})J"});
}

}  // namespace
}  // namespace assistant::intake
