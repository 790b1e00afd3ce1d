// The release agent, signed in, taking in attachments of one assistant turn: links that lead to
// this machine are refused before any connection, and the model reads what happened in the
// note after the person's text. Every target here is a loopback address.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "killed_agent_testing.hpp"
#include "platform/child_process.hpp"
#include "support/cube_stl.hpp"
#include "support/http_test_server.hpp"
#include "support/net_namespace.hpp"

namespace cloud_test::assistant_attach_test {
namespace {

// The turn of an attachments test: sends it and plays the window.
class AssistantAttach : public IdentityCloud {
 protected:
  // Sends one turn and plays the window until the turn ends; returns the final event.
  json run_turn(const json& attachments, std::vector<json>* steps = nullptr) {
    // The turn id is always "t1", and the tool answers below repeat it. A test that needs another
    // id, or must not wait for the end, sends the turn itself, as KilledAttach::send does.
    Session& ui = session();
    ui.result("agent.assistant.send",
              json{{"turn_id", "t1"}, {"text", "собери"}, {"attachments", attachments}});
    // Three kinds of event keep the loop going: "tool_request" is answered, "step" is recorded and
    // "text" is dropped. Whatever else arrives, an event without a kind included, ends it and is
    // returned, so callers check for "finished" themselves.
    for (;;) {
      json event = ui.next("agent.assistant.event");
      // Has to come before the lookup of the kind, because value() throws on a json that is not an
      // object.
      if (event.is_null()) return event;
      const std::string kind = event.value("kind", "");
      if (kind == "tool_request") {
        // The call_id is copied from the request, so the answer belongs to that call. Whichever
        // tool was asked for, the answer is a success with an empty object list.
        ui.result("agent.assistant.tool_result", json{{"turn_id", "t1"},
                                                      {"call_id", event["call_id"]},
                                                      {"ok", true},
                                                      {"result", {{"objects", json::array()}}}});
      } else if (kind == "step") {
        // Steps are kept in the order they arrive; the folder test compares that order exactly.
        if (steps) steps->push_back(event);
      } else if (kind != "text") {
        return event;
      }
    }
  }
};

TEST_F(AssistantAttach, LinksToThisMachineAreRefusedBeforeAnyConnection) {
  support::HttpTestServer target([](const support::TestHttpRequest&) {
    support::TestHttpResponse r;
    r.body = "solid x\nendsolid x\n";
    return r;
  });
  // The scripted model answers with one piece of text and "stop" and asks for no tool, which fits
  // the single request counted after the turn.
  cloud_.route(
      "/v1/ai/assistant-turn",
      support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                   "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  const std::string port = std::to_string(target.port());
  // Four spellings of loopback: the IPv4 literal, the name, IPv4 mapped into IPv6, and the IPv6
  // literal. They carry the port of a running server, and the paths differ so that a warning can
  // be matched to its link.
  const std::vector<std::string> links{
      "https://127.0.0.1:" + port + "/a.stl", "https://localhost:" + port + "/b.stl",
      "https://[::ffff:127.0.0.1]:" + port + "/c.stl", "https://[::1]:" + port + "/d.stl"};
  json attachments = json::array();
  for (const auto& link : links) attachments.push_back({{"kind", "url"}, {"url", link}});
  json final_event = run_turn(attachments);
  ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;
  // Connections are counted rather than requests, so an attempt that broke off before sending a
  // request would still fail the test.
  EXPECT_EQ(target.connections(), 0u);

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  const std::string content = body["messages"][0]["content"];
  // The message is the person's text, an empty line, a heading line and then the note. What
  // follows the prefix must be JSON to its last byte, since parse() throws on trailing text.
  const std::string prefix = "собери\n\nВложения:\n";
  ASSERT_TRUE(content.starts_with(prefix)) << content;
  const json note = json::parse(content.substr(prefix.size()));
  EXPECT_EQ(note["parts"], json::array());
  // Fatal on a mismatch, because the loop below indexes a const json, where operator[] does not
  // check the range.
  ASSERT_EQ(note["warnings"].size(), links.size()) << note;
  // Warnings come in the order of the attachments, so warning i belongs to link i.
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(note["warnings"][i],
              (json{{"kind", "download_failed"},
                    {"message", "the link leads to a local or private network address"},
                    {"url", links[i]}}));
  }
  // Nothing was stored: no download folder beyond the empty one a refusal may leave.
  std::error_code ec;
  // With an error code passed in, a missing folder gives the end iterator and the loop does not
  // run. An entry of whatever type counts as stored, even an empty subfolder.
  for (auto it = fs::recursive_directory_iterator(data() / "assistant" / "downloads", ec);
       it != fs::recursive_directory_iterator(); ++it) {
    ADD_FAILURE() << "stored: " << it->path();
  }
}

}  // namespace
}  // namespace cloud_test::assistant_attach_test

namespace cloud_test::assistant_attach_test {
namespace {

constexpr const char* kModelHost = "models.test.example";
// Neither a loopback nor a private address, so the refusal of local links does not apply to it and
// the downloads can be tested.
constexpr const char* kModelAddress = "198.51.100.7";

// True only if the shell started and the command exited cleanly. The text is read by sh, so
// callers put their own quotes around paths, and the output is discarded, leaving the result as
// the one sign of failure.
bool run_quietly(const std::string& command) {
  auto ran = platform::run_child({.argv = {"sh", "-c", command},
                                  .out = platform::ChildStream::null(),
                                  .err = platform::ChildStream::null()});
  return ran && platform::exited_cleanly(*ran);
}

// The namespace is made and entered before the fixture's fake servers start, so they, the agent
// and the link host all live in it. The documentation address of the model host sits on a dummy
// device (on the loopback device where the dummy driver is missing).
class InNamespace {
 protected:
  InNamespace() {
    // The process id keeps test processes running side by side from using the same namespace name.
    const std::string name = fmt::format("vtest-attach-{}", ::getpid());
    ns_ = std::make_unique<support::NetNamespace>(
        name,
        std::vector<std::string>{"ip link set lo up", "ip link add dummy0 type dummy",
                                 fmt::format("ip addr add {}/32 dev dummy0", kModelAddress),
                                 "ip link set dummy0 up"},
        std::vector<std::string>{"dummy0"});
    if (!ns_->ready()) {
      // The failed namespace is destroyed first, as its replacement has the same name. Assigning
      // alone would build the new one while the old one still existed.
      ns_.reset();
      ns_ = std::make_unique<support::NetNamespace>(
          name, std::vector<std::string>{"ip link set lo up",
                                         fmt::format("ip addr add {}/32 dev lo", kModelAddress)});
    }
  }
  // Set once the constructor is done, but possibly not ready if both attempts failed, so SetUp
  // asks ready() before using it.
  std::unique_ptr<support::NetNamespace> ns_;
};

using support::box_stl;

// Replaces an existing file and creates missing parent folders. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before a child process is told
// to read the file. Binary mode keeps them unchanged.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs python code with the given arguments (the system's interpreter, which has aiohttp).
bool python(const fs::path& dir, const std::string& code, const std::string& args) {
  // Each call overwrites the same script.py, so two calls with one folder must not overlap; they
  // don't, because run_quietly returns after the script has ended. The arguments are pasted into
  // the shell command unquoted.
  write_file(dir / "script.py", code);
  return run_quietly("/usr/bin/python3 '" + (dir / "script.py").string() + "' " + args);
}

// Takes the output path, then pairs of entry name and source file. A pair is split at its first
// "=", so a source path may contain that sign but an entry name may not. ZipFile stores entries
// uncompressed by default, so 8 MiB of zeros in a source stay 8 MiB in the archive.
constexpr const char* kZipScript = R"PY(
import sys, zipfile
out, *pairs = sys.argv[1:]
with zipfile.ZipFile(out, 'w') as z:
    for pair in pairs:
        name, source = pair.split('=', 1)
        z.write(source, name)
)PY";

// The order of the bases matters: they are constructed from left to right and destroyed in
// reverse, so the namespace is entered before the cloud fixture is built and outlives it.
class AttachInNamespace : public InNamespace, public AssistantAttach {
 protected:
  // The base SetUp runs last, when the hosts file, the certificates and the link host exist and
  // ns_ and pki_, which agent_command() and extra_env() read, are filled in. make_pki() must
  // precede start_link_host(), which passes the certificate and key on.
  void SetUp() override {
    if (!ns_->ready()) {
      GTEST_SKIP() << "no isolated network namespace here (ip netns add or setns failed, or the "
                      "namespace holds other devices)";
    }
    // "ip netns exec" mounts files found under /etc/netns/<name> over their namesakes in /etc.
    // That gives the agent a hosts file with the model host while the machine's own stays as it
    // is. The folder is outside the test's temporary one, so TearDown removes it.
    hosts_dir_ = fs::path("/etc/netns") / ns_->name();
    write_file(hosts_dir_ / "hosts",
               fmt::format("127.0.0.1 localhost\n{} {}\n", kModelAddress, kModelHost));
    make_pki();
    start_link_host();
    AssistantAttach::SetUp();
  }
  // Also runs after SetUp has skipped the test, when no host was started and no folder was named,
  // hence the two checks below. The base goes first, so the link host is still up while the
  // agent's side is taken down.
  void TearDown() override {
    AssistantAttach::TearDown();
    // The start value -1 must not reach kill(), which would then signal every process this one is
    // allowed to signal. Waiting afterwards reaps the child.
    if (link_host_ > 0) {
      ::kill(link_host_, SIGTERM);
      ::waitpid(link_host_, nullptr, 0);
    }
    std::error_code ec;
    if (!hosts_dir_.empty()) fs::remove_all(hosts_dir_, ec);
  }

  // Both env and ip replace themselves with the command they are given, so the process started
  // here becomes the agent itself, and a signal to its pid reaches the agent and not a wrapper.
  std::pair<fs::path, std::vector<std::string>> agent_command() override {
    // Through "ip netns exec" so that the agent reads the namespace's hosts file.
    return {"/usr/bin/env", {"ip", "netns", "exec", ns_->name(), kAgent.string(), "run"}};
  }
  // OpenSSL takes its default trusted roots from this variable, so the link host's certificate,
  // signed by the test CA, leads to a trusted root.
  std::map<std::string, std::string> extra_env() override {
    return {{"SSL_CERT_FILE", (pki_ / "ca.pem").string()}};
  }

  // Three openssl runs, each needing the files of the ones before: a self-signed CA, a key with a
  // signing request for the host, and the host's certificate signed by that CA.
  void make_pki() {
    pki_ = dir_.path() / "pki";
    fs::create_directories(pki_);
    const std::string p = pki_.string();
    // Host name checks go by the subjectAltName, so the name has to be there and not just in the
    // subject. It is handed over in a file because "openssl x509 -req" does not copy extensions
    // from the request by default.
    write_file(pki_ / "ext.cnf",
               fmt::format("subjectAltName=DNS:{}\nbasicConstraints=CA:FALSE\n", kModelHost));
    // The -nodes option leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_TRUE(
        run_quietly(fmt::format("openssl req -x509 {0} -keyout '{1}/ca.key' -out "
                                "'{1}/ca.pem' -days 2 -subj '/CN=Link Test CA'",
                                curve, p)));
    ASSERT_TRUE(
        run_quietly(fmt::format("openssl req {0} -keyout '{1}/key.pem' -out '{1}/csr.pem' "
                                "-subj '/CN={2}'",
                                curve, p, kModelHost)));
    ASSERT_TRUE(run_quietly(
        fmt::format("openssl x509 -req -in '{0}/csr.pem' -CA '{0}/ca.pem' -CAkey '{0}/ca.key' "
                    "-CAcreateserial -out '{0}/cert.pem' -days 2 -extfile '{0}/ext.cnf'",
                    p)));
  }

  // Starts the https host and returns once it has announced that it listens, so a test's first
  // download cannot come too early. Tests may add to files_ afterwards, as the ones with kit.zip
  // and the Cyrillic file name do.
  void start_link_host() {
    files_ = dir_.path() / "served";
    write_file(files_ / "part.stl", box_stl(30, 20, 10));
    int fds[2];
    // Close-on-exec keeps these ends from leaking into other children. The parent closes its write
    // end after the start, so a host that dies early gives end of file on the read instead of
    // blocking it for good.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string script =
        std::string(AGENT_SOURCE_DIR) + "/tests/support/link_host/link_host.py";
    // Port 443 because the links in the tests name no port and https defaults to it.
    auto started = platform::start_child(
        {.argv = {"/usr/bin/python3", script, "--host", kModelAddress, "--port", "443", "--cert",
                  (pki_ / "cert.pem").string(), "--key", (pki_ / "key.pem").string(), "--files",
                  files_.string()},
         .out = platform::ChildStream::descriptor(fds[1])});
    ::close(fds[1]);
    // Done before the assertion, which leaves the function on failure and would leave the
    // descriptor open.
    if (!started) ::close(fds[0]);
    ASSERT_TRUE(started) << started.error().message();
    // Stored before the wait for the first line, so TearDown ends the host even if the assertion
    // on that line fails.
    link_host_ = *started;
    // Read byte by byte up to the newline. If the host exits first, the line stays empty or short
    // and the check below fails.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    ASSERT_TRUE(line.starts_with("listening")) << "the link host did not start";
  }

  fs::path hosts_dir_, pki_, files_;
  pid_t link_host_ = -1;
};

// The first 8 bytes of the file's SHA-256 as 16 lowercase hex digits, which is how the agent names
// the folder of a download. Bytes are padded to two digits: 0x0a followed by 0xff gives "0aff".
std::string sha16_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

TEST_F(AttachInNamespace, OneSendWithFoldersArchivesProjectsLinksAndAPicture) {
  const fs::path work = dir_.path() / "work";
  const fs::path box = work / "box";
  write_file(box / "b.stl", box_stl(20, 10, 5));
  // c.3mf: three objects and the author's process settings.
  std::string resources, build;
  // Object i has corners at (0,0,0), (i,0,0) and (0,2,3), so it measures i by 2 by 3 mm. The three
  // sizes differ in x, which ties the expected parts p1 to p3 to their objects.
  for (int i = 1; i <= 3; ++i) {
    resources += fmt::format(
        R"X(<object id="{0}" name="obj{0}"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="{0}" y="0" z="0"/><vertex x="0" y="2" z="3"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)X",
        i);
    build += fmt::format(R"X(<item objectid="{}"/>)X", i);
  }
  write_file(
      work / "3mf/rels",
      R"X(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)X");
  write_file(
      work / "3mf/model",
      fmt::format(
          R"X(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>{}</resources><build>{}</build></model>)X",
          resources, build));
  // The value is a string here and is expected back as the number 0.2 in the note.
  write_file(work / "3mf/settings", R"X({"layer_height": "0.2"})X");
  const std::string w = work.string();
  fs::create_directories(box / "a");
  ASSERT_TRUE(
      python(work, kZipScript,
             fmt::format("'{0}' _rels/.rels='{1}/3mf/rels' 3D/3dmodel.model='{1}/3mf/model' "
                         "Metadata/project_settings.config='{1}/3mf/settings'",
                         (box / "a/c.3mf").string(), w)));
  // The boxes have different sizes, so a part in the note shows which file it came from.
  write_file(work / "src/one.stl", box_stl(1, 2, 3));
  write_file(work / "src/two.stl", box_stl(4, 5, 6));
  // A header with no geometry: the part is still listed, with null as its size.
  write_file(work / "src/m.step", "ISO-10303-21;\n");
  write_file(work / "src/readme.txt", "hello");
  // Built first because it goes into parts.zip. An archive inside an archive is not opened: x.stl
  // appears neither among the parts nor in the step's counts, and no warning mentions it.
  ASSERT_TRUE(
      python(work, kZipScript, fmt::format("'{0}/src/inner.zip' x.stl='{0}/src/one.stl'", w)));
  ASSERT_TRUE(python(work, kZipScript,
                     fmt::format("'{0}' one.stl='{1}/src/one.stl' two.stl='{1}/src/two.stl' "
                                 "m.step='{1}/src/m.step' readme.txt='{1}/src/readme.txt' "
                                 "inner.zip='{1}/src/inner.zip'",
                                 (box / "parts.zip").string(), w)));
  // A pipe with a model's extension. Opening it for reading would normally block until a writer
  // came; the expected counts pass over it, with "1 STL" standing for b.stl alone. Attached
  // directly, such a pipe does give a warning, as the next test shows.
  ASSERT_EQ(::mkfifo((box / "q.stl").c_str(), 0600), 0);

  cloud_.route(
      "/v1/ai/assistant-turn",
      support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                   "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJg"
      "gg==";
  // The spaces around the first link are trimmed, as the source of p8 shows. The http link and the
  // model site's page are turned away without a step, while page.stl gets one that fails.
  const json attachments = json::array({
      {{"kind", "path"}, {"path", box.string()}},
      {{"kind", "url"}, {"url", "  https://models.test.example/r/one.stl  "}},
      {{"kind", "url"}, {"url", "http://models.test.example/x.stl"}},
      {{"kind", "url"}, {"url", "https://www.printables.com/model/1-box"}},
      {{"kind", "url"}, {"url", "https://models.test.example/page.stl"}},
      {{"kind", "image"}, {"mime", "image/png"}, {"data", png}},
  });
  std::vector<json> steps;
  json final_event = run_turn(attachments, &steps);
  ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;

  std::vector<std::string> step_texts;
  for (const auto& s : steps) {
    // The detail is dumped as JSON, which is why the expected lines have it in quotes.
    step_texts.push_back(fmt::format("{} {} {} {}", s.value("step_id", ""), s.value("label", ""),
                                     s.value("state", ""), s.value("detail", json()).dump()));
  }
  EXPECT_EQ(step_texts, (std::vector<std::string>{
                            R"(s1 intake running "box")",
                            R"(s1 intake done "box: 1 STL, 1 3MF, 1 ZIP")",
                            R"(s2 intake running "c.3mf")",
                            R"(s2 intake done "c.3mf: 3 STL")",
                            R"(s3 intake running "parts.zip")",
                            R"(s3 intake done "parts.zip: 2 STL, 1 STEP")",
                            R"(s4 download running "one.stl")",
                            R"(s4 download done "one.stl")",
                            R"(s5 download running "page.stl")",
                            R"(s5 download failed "page.stl")",
                        }));

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 1u);
  const json message = json::parse(sent[0].body)["messages"][0];
  // A picture makes the content a list, text first and image second. Without one it is a plain
  // string, which is how the other tests read it.
  ASSERT_TRUE(message["content"].is_array()) << message;
  const std::string text = message["content"][0]["text"];
  const std::string prefix = "собери\n\nВложения:\n";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const json note = json::parse(text.substr(prefix.size()));
  std::vector<std::string> parts;
  for (const auto& p : note["parts"]) {
    // Parts are numbered through the whole turn, across folder, archives and links. The last one
    // is called "part" after the file the host served, though its link ends in one.stl; the source
    // keeps the link.
    parts.push_back(fmt::format("{} {} {} {} {}", p["part_id"].get<std::string>(),
                                p["name"].get<std::string>(), p["kind"].get<std::string>(),
                                p["size_mm"].dump(), p["source"].get<std::string>()));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "p1 obj1 stl [1.0,2.0,3.0] box/a/c.3mf",
                       "p2 obj2 stl [2.0,2.0,3.0] box/a/c.3mf",
                       "p3 obj3 stl [3.0,2.0,3.0] box/a/c.3mf",
                       "p4 b stl [20.0,10.0,5.0] box/b.stl",
                       "p5 m step null box/parts.zip",
                       "p6 one stl [1.0,2.0,3.0] box/parts.zip",
                       "p7 two stl [4.0,5.0,6.0] box/parts.zip",
                       "p8 part stl [30.0,20.0,10.0] https://models.test.example/r/one.stl",
                   }));
  // The objects are compared in full, so an extra or missing key fails too. The manual download,
  // for example, carries no message.
  EXPECT_EQ(note["warnings"], json::parse(R"X([
      {"kind":"download_failed","message":"only https links are accepted","url":"http://models.test.example/x.stl"},
      {"kind":"needs_manual_download","url":"https://www.printables.com/model/1-box"},
      {"kind":"download_failed","message":"the link leads to a web page or a file that is not a model (STL, STEP, 3MF or ZIP)","url":"https://models.test.example/page.stl"}])X"));
  // The author's settings of c.3mf, in the agent's own keys.
  EXPECT_EQ(note.value("author", json()).value("settings", json()),
            json::parse(R"X([{"key":"layer_height","value":0.2}])X"))
      << note;
  EXPECT_EQ(
      message["content"][1],
      (json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png}}}}));

  // The folder name is computed from the served file, so finding it also shows that the agent
  // hashed the same content.
  const fs::path stored =
      data() / "assistant" / "downloads" / sha16_of_file(files_ / "part.stl") / "part.stl";
  EXPECT_TRUE(fs::exists(stored)) << stored;
  for (const auto& entry : fs::recursive_directory_iterator(data() / "assistant" / "downloads")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace cloud_test::assistant_attach_test

namespace cloud_test::assistant_attach_test {
namespace {

// Encodes every byte, plain ASCII included: "д" is the two bytes D0 B4 and becomes "%D0%B4". The
// bytes are taken as unsigned so that those above 0x7F keep their value from 128 to 255.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

TEST_F(AttachInNamespace, LinksRefusedBlockedTooLargeOrRenamed) {
  const fs::path work = dir_.path() / "work";
  write_file(
      work / "types",
      R"X(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)X");
  write_file(
      work / "rels",
      R"X(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)X");
  write_file(
      work / "model",
      R"X(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources><object id="1" name="lid"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="7" y="0" z="0"/><vertex x="0" y="8" z="9"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object></resources><build><item objectid="1"/></build></model>)X");
  const std::string w = work.string();
  // The entry name with brackets is quoted, as the shell would otherwise read it as a file name
  // pattern.
  ASSERT_TRUE(python(work, kZipScript,
                     fmt::format("'{0}' '[Content_Types].xml={1}/types' _rels/.rels='{1}/rels' "
                                 "3D/3dmodel.model='{1}/model'",
                                 (files_ / "kit.zip").string(), w)));
  ASSERT_EQ(::mkfifo((work / "p.stl").c_str(), 0600), 0);

  cloud_.route(
      "/v1/ai/assistant-turn",
      support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                   "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  // 200 letters of two bytes each, with ".stl", make a name of 404 bytes, well over the 255
  // checked below.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "д";
  const std::string base = "https://models.test.example";
  // Links 2, 8 and 9 succeed and the other seven end as warnings, so the order here fixes the
  // indexes used below. The pairs mark limits: 262144000 bytes is over the 209715200 allowed, six
  // redirects fail and five pass.
  const std::vector<std::string> links{
      base + "/gen/262144000/big.stl", base + "/hop/6/x.stl",
      base + "/hop/5/five.stl",        base + "/to/http.stl",
      base + "/to/site.stl",           base + "/challenge/a.stl",
      base + "/status/404/a.stl",      base + "/to/private.stl",
      base + "/files/kit.zip",         base + "/chunked/" + percent_encoded(letters) + ".stl",
  };
  json attachments = json::array();
  for (const auto& link : links) attachments.push_back({{"kind", "url"}, {"url", link}});
  attachments.push_back({{"kind", "path"}, {"path", (work / "p.stl").string()}});
  json final_event = run_turn(attachments);
  ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = json::parse(sent[0].body)["messages"][0]["content"];
  // The note starts at the first brace, which works because neither the person's text nor the
  // heading contains one.
  const json note = json::parse(text.substr(text.find('{')));
  const auto failed = [](const std::string& url, const std::string& message) {
    return json{{"kind", "download_failed"}, {"url", url}, {"message", message}};
  };
  const auto manual = [](const std::string& url) {
    return json{{"kind", "needs_manual_download"}, {"url", url}};
  };
  // Warnings follow the order of the attachments, with the pipe last. The size limit is reported
  // by file name, the other link warnings by URL.
  EXPECT_EQ(note["warnings"],
            json::array({
                {{"kind", "limit_exceeded"},
                 {"name", "big.stl"},
                 {"what", "download size (limit 209715200 bytes)"}},
                failed(links[1], "too many redirects (limit 5)"),
                failed(links[3], "the link leads to an address that is not https"),
                manual(links[4]),
                manual(links[5]),
                failed(links[6], "HTTP 404"),
                failed(links[7], "the link leads to a local or private network address"),
                {{"kind", "unreadable"}, {"message", "not a regular file"}, {"name", "p.stl"}},
            }));
  ASSERT_EQ(note["parts"].size(), 3u) << note;
  EXPECT_EQ(note["parts"][0]["source"], links[2]);
  EXPECT_EQ(note["parts"][1]["name"], "lid");
  EXPECT_EQ(note["parts"][1]["source"], links[8]);
  // Part names have no extension, so it is put back to get the name looked for on disk below.
  const std::string stored_name = note["parts"][2]["name"].get<std::string>() + ".stl";
  EXPECT_LE(stored_name.size(), 255u);
  // With n whole letters the name has 2n + 4 bytes, which is even; at most 125 letters, or 254
  // bytes, fit into 255. An odd size would mean a letter cut in half.
  EXPECT_EQ(stored_name.size() % 2, 0u) << "whole two-byte letters and \".stl\"";

  bool kit_as_3mf = false, long_name = false;
  for (const auto& entry : fs::recursive_directory_iterator(data() / "assistant" / "downloads")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tmp")) << entry.path();
    // The archive was served as kit.zip and is stored with the extension of what it contains, a
    // 3MF project.
    kit_as_3mf |= name == "kit.3mf";
    long_name |= name == stored_name;
  }
  EXPECT_TRUE(kit_as_3mf);
  EXPECT_TRUE(long_name);
}

// A link pasted as a browser's address bar shows it, with letters outside ASCII and a space,
// is fetched under its encoded path and keeps the text it was given as its source.
TEST_F(AttachInNamespace, ALinkWithLettersAndASpaceIsFetched) {
  write_file(files_ / "модель 1.stl", box_stl(7, 8, 9));
  cloud_.route(
      "/v1/ai/assistant-turn",
      support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                   "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  const std::string link = "https://models.test.example/files/модель 1.stl";
  json final_event = run_turn(json::array({{{"kind", "url"}, {"url", link}}}));
  ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = json::parse(sent[0].body)["messages"][0]["content"];
  const json note = json::parse(text.substr(text.find('{')));
  // Compares the whole note, so an additional key, such as the author's settings, would fail the
  // test as well.
  EXPECT_EQ(note, (json{{"parts", json::array({{{"kind", "stl"},
                                                {"name", "модель 1"},
                                                {"part_id", "p1"},
                                                {"size_mm", {7.0, 8.0, 9.0}},
                                                {"source", link}}})},
                        {"warnings", json::array()}}));
}

}  // namespace
}  // namespace cloud_test::assistant_attach_test

namespace cloud_test::assistant_attach_test {
namespace {

// A kill at each step of an attachment's intake that writes a temporary, then a start: nothing
// of the step is left. An archive's unpack is held at a read of the archive once its staging
// folder is made; a link's download at a host that sends the first bytes of the body and then
// nothing more.
class KilledAttach : public KilledSteps<AttachInNamespace> {
 protected:
  // Sends a turn with `attachments` and leaves it running.
  void send(const std::string& turn, const json& attachments) {
    // Unlike run_turn, this reads no events and so does not wait for the turn to end, which leaves
    // the agent in the middle of the step when it is killed.
    session().result("agent.assistant.send",
                     json{{"turn_id", turn}, {"text", "собери"}, {"attachments", attachments}});
  }
  fs::path assistant() { return data() / "assistant"; }
};

TEST_F(KilledAttach, NothingOfAKilledIntakeIsLeftAfterTheNextStart) {
  const fs::path work = dir_.path() / "work";
  // An entry large enough to be read in many pieces after its staging folder is made.
  write_file(work / "src/big.stl", box_stl(1, 2, 3) + std::string(8 << 20, '\0'));
  const fs::path zip = work / "parts.zip";
  ASSERT_TRUE(
      python(work, kZipScript,
             fmt::format("'{}' big.stl='{}'", zip.string(), (work / "src/big.stl").string())));
  cloud_.route(
      "/v1/ai/assistant-turn",
      support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                   "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  // A fatal failure inside a helper ends just that helper, so the test has to stop here on its
  // own.
  ASSERT_FALSE(HasFatalFailure());
  // Matches direct children of the folder by their temporary name. The same test serves twice: to
  // notice that the unpack has begun and, in its row, to say what must be gone.
  const auto staging = [this](const fs::path& p) {
    return p.parent_path() == assistant() / "archives" &&
           p.filename().string().ends_with(".partial");
  };
  const auto download = [this](const fs::path& p) {
    return p.parent_path() == assistant() / "downloads" &&
           p.filename().string().starts_with(".tmp");
  };
  // Declared before the rows because their lambdas hold it by reference.
  support::ReadHold hold;
  const std::vector<KilledStepRow> rows = {
      {"an archive's unpack",
       [&]() -> std::optional<std::string> {
         // The archive is hashed and its directory read first, all let through.
         auto refused = hold.start(zip, [&] {
           return !support::entries_under(assistant() / "archives", staging).empty();
         });
         if (refused) return refused;
         send("t1", json::array({{{"kind", "path"}, {"path", zip.string()}}}));
         return std::nullopt;
       },
       staging, [&] { return hold.held(); }},
      {"a link's download",
       [&]() -> std::optional<std::string> {
         send("t2", json::array({{{"kind", "url"},
                                  {"url", std::string("https://") + kModelHost + "/hang/a.stl"}}}));
         return std::nullopt;
       },
       download,
       // Part of the body is in the temporary file.
       [&] {
         for (const auto& p : support::entries_under(assistant() / "downloads", download)) {
           std::error_code ec;
           // The file may vanish between the listing and this call. On an error file_size returns
           // the largest possible value, which is above zero, so the error code has to be checked
           // too.
           if (fs::file_size(p, ec) > 0 && !ec) return true;
         }
         return false;
       }},
  };
  kill_each(rows, hold);
}

}  // namespace
}  // namespace cloud_test::assistant_attach_test
