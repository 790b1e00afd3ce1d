// Link downloads against a real TLS server on 127.0.0.1. The agent's own client refuses loopback;
// these tests admit 127.0.0.0/8 through their own rule and refuse every other address before a
// socket exists, so nothing can leave the machine even if the rule under test were wrong.
#include "assistant/download/download.hpp"

#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "assistant/download/client.hpp"
#include "assistant/intake/intake.hpp"
#include "assistant/intake/intake_testing.hpp"
#include "base/spawn.hpp"
#include "support/http_test_server.hpp"

namespace assistant::download {
namespace {

namespace fs = std::filesystem;
using intake::IntakeState;
using intake::testing::failure_texts;
using intake::testing::IntakeHarness;
using support::TestHttpRequest;
using support::TestHttpResponse;

bool is_loopback_v4(const http::PeerAddress& a) { return !a.v6 && a.bytes[0] == 127; }

// Admits 127.0.0.0/8; anything else is refused, and counted when the agent's rule would have
// let it through.
struct LoopbackOnlyRule {
  // The count sits behind a shared pointer, so every copy of the rule adds to the same number. A
  // test can hand the rule to the harness and still read the total from its own instance.
  std::shared_ptr<std::atomic<int>> leaks = std::make_shared<std::atomic<int>>(0);
  bool operator()(const http::PeerAddress& a) const {
    if (is_loopback_v4(a)) return false;
    if (!is_local_or_private(a)) ++*leaks;
    return true;
  }
};

// Builds a binary STL: an 80 byte header, a 4 byte triangle count, then 50 bytes per triangle (12
// floats and 2 attribute bytes). The header is blanks so that it does not begin with "solid", the
// mark of a text STL. Forty triangles give 84 + 40 * 50 = 2084 bytes.
std::string served_stl(std::uint32_t triangles, float x = 20, float y = 10, float z = 5) {
  std::string s(80, ' ');
  s.append(reinterpret_cast<const char*>(&triangles), 4);
  for (std::uint32_t i = 0; i < triangles; ++i) {
    // The first three floats are the normal, the rest the corners (0,0,0), (x,y,0) and (0,0,z).
    // One triangle therefore already spans the whole x by y by z box, and repeating it changes the
    // triangle count but not the measured size.
    const float v[12] = {0, 0, 1, 0, 0, 0, x, y, 0, 0, 0, z};
    s.append(reinterpret_cast<const char*>(v), sizeof v);
    s.append(2, '\0');
  }
  return s;
}

// Eight digest bytes at two digits each give the 16 hex digits that name the storage folder,
// computed here independently of the code under test.
std::string sha16(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Lays out just enough of a ZIP local file header for the first entry's name to be readable: the
// signature at 0, zeros up to offset 26, the name length there, a zero extra length at 28 and the
// name at 30. The length is written as a single byte, so the name must stay below 256 bytes.
std::string zip_with_first_entry(std::string_view name) {
  std::string h("PK\x03\x04", 4);
  h.append(22, '\0');
  h.push_back(static_cast<char>(name.size()));
  h.append(3, '\0');
  h += name;
  h += "rest of a package";
  return h;
}

TestHttpResponse redirect(std::string location) {
  TestHttpResponse r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TestHttpResponse ok(std::string body) {
  TestHttpResponse r;
  r.body = std::move(body);
  return r;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test processes running at once from sharing, and deleting, each
    // other's certificates.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("assistant-download-test-" + std::to_string(::getpid())));
    pki_ = new support::TestPki(support::make_test_pki(*dir_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The folder goes first because its path is read through dir_, which is deleted below. The
    // error code keeps a failed removal from throwing out of the teardown.
    fs::remove_all(*dir_, ec);
    delete pki_;
    delete dir_;
  }
  // OpenSSL looks up its default CA file through SSL_CERT_FILE, so pointing it at the test CA lets
  // the agent's client verify this server's certificate with verification still on.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    server_ = std::make_unique<support::HttpTestServer>(
        [this](const TestHttpRequest& r) { return respond(r); }, pki_->server());
  }
  void TearDown() override {
    // The server's handler calls respond through this and reads stl_. That member is declared
    // after server_ and would be destroyed before it, so the server has to be gone before the
    // fixture is.
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Maps each request path to one scripted answer. Most refusal cases serve a valid model or
  // redirect to a model name, so that only the property under test can cause the refusal.
  TestHttpResponse respond(const TestHttpRequest& r) {
    const std::string& t = r.target;
    if (t == "/r/one") return redirect("/files/part.stl");
    if (t == "/files/part.stl") return ok(stl_);
    if (t.starts_with("/hop/")) {
      // The number after the five characters of "/hop/" is how many redirects are still to come:
      // /hop/5 redirects five times before /hop/0 serves the model, which is exactly the default
      // limit, and /hop/6 needs one more.
      const int n = std::stoi(t.substr(5));
      return n == 0 ? ok(stl_) : redirect("/hop/" + std::to_string(n - 1));
    }
    // Host, port and file are the ones that succeed elsewhere; only the scheme differs, so the
    // refusal must come from the scheme check on a redirect target.
    if (t == "/to-http.stl") return redirect("http://127.0.0.1:" + port() + "/files/part.stl");
    if (t == "/to-capitals.stl") return redirect("HTTPS://127.0.0.1:" + port() + "/files/part.stl");
    if (t == "/to-site.stl") return redirect("https://www.printables.com/x.stl");
    // The tests' client admits loopback only (LoopbackOnlyRule): these two targets are refused
    // before any socket opens, whatever the agent's own rule says.
    if (t == "/to-private.stl") return redirect("https://10.1.2.3/a.stl");
    if (t == "/to-metadata.stl") return redirect("https://169.254.169.254/a.stl");
    // The body is a good model and no error status is set, so the header alone must block it. The
    // capitals check that its value is compared without case.
    if (t == "/challenge.stl") {
      auto resp = ok(stl_);
      resp.headers = {{"cf-mitigated", "CHALLENGE"}};
      return resp;
    }
    if (t == "/forbidden.stl") {
      auto resp = ok("no");
      resp.status = 403;
      return resp;
    }
    // The doctype is 15 characters long, which makes the page exactly 5000 bytes; the next case is
    // a page of only 7 bytes, so sniffing is tried on a long and on a very short body.
    if (t == "/page.stl") return ok("<!DOCTYPE html>" + std::string(5000 - 15, 'x'));
    if (t == "/small-page.stl") return ok("<html>x");
    if (t == "/kit.zip") return ok(zip_with_first_entry("[Content_Types].xml"));
    // The body is sent in two chunks rather than as one body of known length, so the size limit
    // has to be enforced by counting bytes as they arrive.
    if (t == "/chunked.stl") {
      TestHttpResponse resp;
      resp.chunks = {stl_.substr(0, 100), stl_.substr(100)};
      return resp;
    }
    if (t == "/hang.stl") {
      TestHttpResponse resp;
      resp.chunks = {stl_.substr(0, 100), stl_.substr(100)};
      // Longer than the 10 seconds the cancel test waits for its result, so a result within that
      // time cannot come from the body having finished.
      resp.chunk_delay = std::chrono::seconds(30);
      return resp;
    }
    TestHttpResponse missing = ok("not here");
    missing.status = 404;
    return missing;
  }

  std::string port() const { return std::to_string(server_->port()); }
  std::string url(std::string_view path) const { return server_->url(path); }

  // Runs one download; returns the state it left.
  IntakeState download(IntakeHarness& h, const std::string& link, IntakeState state = {}) {
    // The parsed view points into the text of link, and download_link is a coroutine that takes
    // its context and state by reference. All of them must stay alive until h.run returns, which
    // is why each is a named local or a parameter here.
    auto parsed = boost::urls::parse_uri(link);
    EXPECT_TRUE(parsed) << link;
    auto context = h.context();
    h.run(download_link(link, *parsed, context, state));
    return state;
  }

  // Lists the temporary files still below the downloads folder, recognised by the ".tmp" prefix.
  // If the folder does not exist yet, the iterator starts at its end and the list is empty.
  std::vector<fs::path> leftovers(IntakeHarness& h) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(h.assistant_dir() / "downloads", ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".tmp")) out.push_back(it->path());
    }
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline support::TestPki* pki_ = nullptr;
  std::unique_ptr<support::HttpTestServer> server_;
  const std::string stl_ = served_stl(40);
};

// The two names come from different URLs: the steps are labelled "one" after the link, while the
// file is called "part.stl" after the redirect's target, because only that one ends in a model
// extension.
TEST_F(DownloadTest, RedirectedModelIsStoredByContentAndTakenIn) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  const std::string link = url("/r/one");
  auto state = download(h, link);
  EXPECT_EQ(h.steps(), (std::vector<std::string>{"download running one", "download done one"}));
  ASSERT_EQ(state.parts.size(), 1u) << ::testing::PrintToString(failure_texts(state.failures));
  const fs::path stored = h.assistant_dir() / "downloads" / sha16(stl_) / "part.stl";
  EXPECT_EQ(state.parts[0].path, stored);
  // The user's download is private, whatever the process umask lets through.
  EXPECT_EQ(fs::status(stored).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(stored.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(state.parts[0].name, "part");
  EXPECT_EQ(state.parts[0].source, link);
  EXPECT_EQ(state.parts[0].size_mm, (std::array<float, 3>{20, 10, 5}));
  EXPECT_EQ(state.bytes_used, stl_.size());
  EXPECT_EQ(state.triangles_used, 40u);
  EXPECT_TRUE(leftovers(h).empty());
  // Covers the redirect request as well as the final one, so the headers are checked on both hops.
  for (const auto& request : server_->received()) {
    EXPECT_EQ(request.header("User-Agent"), "VantrelRevazi-Assistant/0.1");
    EXPECT_FALSE(request.header("Referer"));
    EXPECT_FALSE(request.header("Accept-Encoding"));
  }
  EXPECT_EQ(*rule.leaks, 0);
}

// Runs all cases through one harness, each with a fresh state, and expects exactly one failure
// record and no part from each.
TEST_F(DownloadTest, RefusalsAndFailuresBecomeTheirRecords) {
  struct Case {
    std::string path;
    std::string failure;  // {url} stands for the link
  };
  const std::string not_https =
      R"J({"kind":"download_failed","message":"the link leads to an address that is not https","url":"{url}"})J";
  const std::string manual = R"J({"kind":"needs_manual_download","url":"{url}"})J";
  const std::string not_model =
      R"J({"kind":"download_failed","message":"the link leads to a web page or a file that is not a model (STL, STEP, 3MF or ZIP)","url":"{url}"})J";
  const std::string private_address =
      R"J({"kind":"download_failed","message":"the link leads to a local or private network address","url":"{url}"})J";
  // /hop/6 must stay first, since the step check after the loop reads its label from the second
  // entry.
  const Case cases[] = {
      {"/hop/6",
       R"J({"kind":"download_failed","message":"too many redirects (limit 5)","url":"{url}"})J"},
      {"/to-http.stl", not_https},
      {"/to-site.stl", manual},
      {"/challenge.stl", manual},
      {"/forbidden.stl", manual},
      {"/missing.stl", R"J({"kind":"download_failed","message":"HTTP 404","url":"{url}"})J"},
      {"/page.stl", not_model},
      {"/small-page.stl", not_model},
      {"/to-private.stl", private_address},
      {"/to-metadata.stl", private_address},
  };
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  for (const auto& c : cases) {
    const std::string link = url(c.path);
    auto state = download(h, link);
    std::string expected = c.failure;
    // Replaces the five characters of "{url}" with the link as requested: the record names that
    // link and not the redirect target that was refused.
    expected.replace(expected.find("{url}"), 5, link);
    EXPECT_EQ(failure_texts(state.failures), std::vector<std::string>{expected}) << c.path;
    EXPECT_TRUE(state.parts.empty()) << c.path;
  }
  EXPECT_TRUE(leftovers(h).empty());
  EXPECT_EQ(*rule.leaks, 0);
  const auto steps = h.steps();
  // Each case reports two steps, running and failed, so ten cases leave twenty. The assertion also
  // guards the index on the next line.
  ASSERT_EQ(steps.size(), 2 * std::size(cases));
  EXPECT_EQ(steps[1], "download failed 6");

  // Five redirects are followed.
  auto five = download(h, url("/hop/5"));
  EXPECT_EQ(five.parts.size(), 1u) << ::testing::PrintToString(failure_texts(five.failures));
}

// The scheme of the link and of a redirect's target is compared without case.
TEST_F(DownloadTest, SchemesInCapitalsAreHttps) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  const std::string rest = "://127.0.0.1:" + port() + "/files/part.stl";
  // Pins the assumption that url() yields a lower case "https" before the same rest, so the links
  // below differ from a working one in letter case alone.
  ASSERT_EQ(url("/files/part.stl"), "https" + rest);
  for (const std::string& link : {"HTTPS" + rest, "Https" + rest, url("/to-capitals.stl")}) {
    auto state = download(h, link);
    EXPECT_EQ(state.parts.size(), 1u)
        << link << ": " << ::testing::PrintToString(failure_texts(state.failures));
  }
  EXPECT_EQ(*rule.leaks, 0);
}

TEST_F(DownloadTest, TheAgentsClientNeverConnectsToLoopback) {
  IntakeHarness h;  // the agent's own rule
  const std::string p = port();
  // Four ways to name this machine: an IPv4 literal, a name that must be resolved first, IPv4
  // mapped into IPv6, and the IPv6 loopback.
  for (const std::string& link :
       {"https://127.0.0.1:" + p + "/a.stl", "https://localhost:" + p + "/a.stl",
        "https://[::ffff:127.0.0.1]:" + p + "/a.stl", "https://[::1]:" + p + "/a.stl"}) {
    auto state = download(h, link);
    EXPECT_EQ(
        failure_texts(state.failures),
        std::vector<std::string>{
            R"J({"kind":"download_failed","message":"the link leads to a local or private network address","url":")J" +
            link + R"J("})J"});
  }
  // No connection was even accepted, so the refusal came before the socket and not from a failed
  // TLS handshake.
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(DownloadTest, SizeLimitsFromTheHeaderAndTheRunningCount) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  const std::string too_large =
      R"J({"kind":"limit_exceeded","name":"part.stl","what":"download size (limit {n} bytes)"})J";
  // Swaps the limits but passes the same rule again, so loopback stays reachable; every call
  // starts from an empty intake state, so no budget carries over.
  auto with_limit = [&](std::uint64_t max_bytes, const std::string& path) {
    DownloadLimits limits;
    limits.max_bytes = max_bytes;
    h.set_limits(limits, rule);
    return download(h, url(path));
  };
  // The limit is inclusive: a body of 2084 bytes passes at a limit of 2084 and fails at 2083,
  // whether its length is announced or counted.
  EXPECT_EQ(with_limit(stl_.size(), "/files/part.stl").parts.size(), 1u);
  EXPECT_EQ(with_limit(stl_.size(), "/chunked.stl").parts.size(), 1u);
  for (const std::string path : {"/files/part.stl", "/chunked.stl"}) {
    auto state = with_limit(stl_.size() - 1, path);
    std::string expected = too_large;
    expected.replace(expected.find("{n}"), 3, std::to_string(stl_.size() - 1));
    if (path == "/chunked.stl") expected.replace(expected.find("part.stl"), 8, "chunked.stl");
    EXPECT_EQ(failure_texts(state.failures), std::vector<std::string>{expected}) << path;
  }
  // With less budget left than the download limit, the budget binds: the turn's note only.
  h.set_limits(DownloadLimits{}, rule);
  IntakeState tight;
  // Leaves 1000 bytes of the turn's budget for a body of 2084, far below the default download
  // limit, so the record must name the cache size and not the download size.
  tight.bytes_used = tight.max_cache_bytes - 1000;
  auto state = download(h, url("/files/part.stl"), tight);
  EXPECT_TRUE(state.cut);
  EXPECT_EQ(
      failure_texts(state.failures),
      std::vector<std::string>{
          R"J({"kind":"limit_exceeded","name":"part.stl","what":"cache size (limit 4294967296 bytes)"})J"});
  // A used-up budget fetches nothing and reports no step.
  const auto before = server_->received().size();
  IntakeState full;
  full.bytes_used = full.max_cache_bytes;
  EXPECT_EQ(failure_texts(download(h, url("/files/part.stl"), full).failures).size(), 1u);
  // The request count is unchanged, which shows that a spent budget is noticed before anything is
  // sent.
  EXPECT_EQ(server_->received().size(), before);
  EXPECT_TRUE(leftovers(h).empty());
}

TEST_F(DownloadTest, NamesFromTheBytesAndTheLink) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  auto kit = download(h, url("/kit.zip"));
  const std::string kit_body = zip_with_first_entry("[Content_Types].xml");
  // The link says .zip, but the first entry's name marks a 3MF package, so the stored extension
  // follows the bytes while the step label keeps the link's own name.
  EXPECT_TRUE(fs::exists(h.assistant_dir() / "downloads" / sha16(kit_body) / "kit.3mf"));
  // The package itself is no real 3MF: its intake fails, the download does not.
  EXPECT_EQ(h.steps()[1], "download done kit.zip");
}

TEST_F(DownloadTest, RefusedConnectionNamesTheSystemsReason) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  std::string dead_port;
  {
    // Starting a server and destroying it at the end of the block yields a port that was just
    // free, with nothing listening on it any more. The connection is then refused by the kernel,
    // whose text has to appear in the record.
    support::HttpTestServer closed([](const TestHttpRequest&) { return TestHttpResponse{}; });
    dead_port = std::to_string(closed.port());
  }
  const std::string link = "https://127.0.0.1:" + dead_port + "/a.stl";
  auto state = download(h, link);
  EXPECT_EQ(
      failure_texts(state.failures),
      std::vector<std::string>{
          R"J({"kind":"download_failed","message":"could not connect: Connection refused","url":")J" +
          link + R"J("})J"});
}

TEST_F(DownloadTest, CancelWhileTheBodyHangsLeavesNothing) {
  LoopbackOnlyRule rule;
  IntakeHarness h(rule);
  auto [sender, receiver] = CancelSender::make();
  auto context = h.context();
  std::vector<requests::Attachment> attachments{
      requests::Attachment{requests::Attachment::Url{url("/hang.stl")}}};
  // Goes through take_in_attachments because that is where the cancel receiver is passed in. The
  // future lets this thread watch the folder and cancel while the download runs.
  auto outcome = base::spawn(boost::asio::make_strand(h.io()),
                             intake::take_in_attachments(attachments, context, receiver),
                             boost::asio::use_future);
  // Waits for the temporary file to appear, so the cancel hits a transfer in progress and there
  // really is something to remove.
  ASSERT_TRUE(support::HttpTestServer::wait_until([&] {
    std::error_code ec;
    return fs::exists(h.assistant_dir() / "downloads", ec) && !leftovers(h).empty();
  }));
  sender.cancel();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<intake::Cancelled>(outcome.get()));
  // Polls instead of checking once, since the file may disappear slightly after the result is
  // delivered.
  EXPECT_TRUE(support::HttpTestServer::wait_until([&] { return leftovers(h).empty(); }));
}

}  // namespace
}  // namespace assistant::download
