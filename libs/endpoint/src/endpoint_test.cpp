/*
 * Checks the discovery file, the build and binary identity, and the CMake script that generates
 * the identity unit. The file tests work in per-process temporary folders and look at the real
 * text, mode and folder content. The identity tests compare the linked-in constants with what git
 * says about the source tree, and skip when that tree is not a checkout. The script tests run
 * CMake on small trees built under root_ and compare the whole generated text with the expected
 * unit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "endpoint/build_info.hpp"
#include "endpoint/endpoint_file.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string,
// so comparisons with expected text fail.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps test processes running at the same time apart, and the removal clears what
// an earlier run with the same id left.
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(EndpointFile, SevenLinesInOrderReplacingAnOldFile) {
  fs::path dir = fresh_dir("endpoint");
  fs::path path = dir / "agent.endpoint";
  {
    std::ofstream old(path);
    old << "left by a crashed run";
  }
  endpoint::EndpointFile file{51234, std::string(64, 'a'), "0.1.38", 777, 1700000000};
  endpoint::write_endpoint_file(path, file);
  EXPECT_EQ(read(path),
            "{\n  \"port\": 51234,\n  \"token\": \"" + std::string(64, 'a') +
                "\",\n  \"version\": \"0.1.38\",\n  \"pid\": 777,\n  \"started_at\": 1700000000\n}");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions. The old file was made with
  // default permissions, so 0600 also shows that its mode was not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that the temporary file was renamed over the target and not left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(EndpointFile, FailedPublishNamesThePath) {
  fs::path dir = fresh_dir("endpoint-busy");
  fs::path path = dir / "agent.endpoint";
  // A folder that is not empty cannot be replaced by a rename. The temporary file beside it can
  // still be written, so the error comes from the publish step and not from the write.
  fs::create_directories(path / "occupied");
  try {
    endpoint::write_endpoint_file(path, {});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to publish " + path.string());
    EXPECT_TRUE(e.cause());
  }
  fs::remove_all(dir);
}

TEST(BuildInfo, IdentityAndUserAgent) {
  auto b = endpoint::build_info();
  EXPECT_EQ(b.version, "0.1.38");
  EXPECT_EQ(b.revision.size(), 40u);
  EXPECT_EQ(b.revision.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  auto ordered = endpoint::to_ordered_json(b).dump();
  EXPECT_TRUE(ordered.starts_with("{\"version\":\"0.1.38\",\"revision\":")) << ordered;
  auto sorted = endpoint::to_value(b).dump();
  EXPECT_TRUE(sorted.starts_with("{\"built_at_unix\":")) << sorted;

  const auto& bin = endpoint::binary_info();
  ASSERT_TRUE(bin);
  // Equal addresses show that the second call returns the stored object and not a new computation.
  EXPECT_EQ(&bin, &endpoint::binary_info());
  ASSERT_TRUE(bin->sha256);
  EXPECT_EQ(bin->sha256, endpoint::sha256_file_hex(bin->path));
  std::string ua = endpoint::user_agent("VantrelRevaziAgent");
  EXPECT_TRUE(ua.starts_with("VantrelRevaziAgent/0.1.38 (")) << ua;
  EXPECT_TRUE(ua.ends_with("; sha256=" + *bin->sha256 + ")")) << ua;
  EXPECT_NE(ua.find(b.dirty ? "; dirty=true;" : "; dirty=false;"), std::string::npos);
}

// Standard output of a shell command, trailing newline removed; nullopt when it fails.
std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  // pclose returns the wait status, which is nonzero when the command exits with an error and also
  // when a signal ends it.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(BuildInfo, BuildFromACheckoutNamesItsCommit) {
  const std::string git = std::string("git -C ") + quoted(AGENT_SOURCE_DIR) + " ";
  auto head = shell(git + "rev-parse HEAD");
  auto top = shell(git + "rev-parse --show-toplevel");
  // The top level must be the source tree itself: a tree unpacked inside another repository would
  // otherwise be compared with that repository's commit. Canonical paths make two spellings
  // through symbolic links equal.
  if (!head || !top || fs::canonical(*top) != fs::canonical(AGENT_SOURCE_DIR)) {
    GTEST_SKIP() << "the tree is not a git checkout";
  }
  auto b = endpoint::build_info();
  // Git is asked when the test runs, the constants date from the build: a commit made in between
  // makes this fail until the next build.
  EXPECT_EQ(b.revision, *head);
  EXPECT_EQ(std::to_string(b.built_at_unix), shell(git + "log -1 --format=%ct HEAD"));
  EXPECT_EQ(b.dirty, !shell(git + "status --porcelain --untracked-files=no")->empty());
}

// The generator run on trees of each kind: what the unit it writes says.
class BuildIdentityScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("build-identity-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The generated unit's text for the tree at `dir`.
  std::string identity_of(const fs::path& dir) {
    fs::path out = root_ / "identity.cpp";
    // CMake's script mode sees only the variables defined before -P, so the -D arguments must stay
    // in front of it.
    auto ran = shell(fmt::format("{} -DSOURCE_DIR={} -DOUTPUT={} -DTARGET_TRIPLE=test-triple "
                                 "-DGIT={} -P {}",
                                 quoted(AGENT_CMAKE_COMMAND), quoted(dir), quoted(out),
                                 quoted(AGENT_GIT_COMMAND),
                                 quoted(fs::path(AGENT_SOURCE_DIR) / "cmake/BuildIdentity.cmake")));
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // text; after a failure the comparison in the caller still runs.
    EXPECT_TRUE(ran);
    return read(out);
  }

  // The whole text is compared, so a change to the script's template must be repeated here.
  // Doubled braces are fmt's escape for single ones.
  static std::string unit(std::string_view revision, bool dirty, std::uint64_t at) {
    return fmt::format(R"(// Generated by cmake/BuildIdentity.cmake at build time.
#include <cstdint>

namespace endpoint::identity {{
extern const char kRevision[] = "{}";
extern const bool kDirty = {};
extern const std::uint64_t kCommittedAtUnix = {};
extern const char kTarget[] = "test-triple";
}}  // namespace endpoint::identity
)",
                       revision, dirty, at);
  }

  fs::path root_;
};

TEST_F(BuildIdentityScript, RevisionDirtyFlagAndCommitTime) {
  if (std::string_view(AGENT_GIT_COMMAND).empty()) GTEST_SKIP() << "no git";
  fs::path repo = root_ / "repo";
  fs::create_directories(repo);
  // The author date differs from the committer dates set below, so a script that took the author's
  // time would fail the comparison. The -c options let the commits work on a machine without a git
  // user configured.
  const std::string git = fmt::format("GIT_AUTHOR_DATE='1600000000 +0000' {} -C {} "
                                      "-c user.name=t -c user.email=t@t.invalid ",
                                      quoted(AGENT_GIT_COMMAND), quoted(repo));
  ASSERT_TRUE(shell(git + "init -q"));
  std::ofstream(repo / "tracked.txt") << "one\n";
  ASSERT_TRUE(shell(git + "add tracked.txt"));
  ASSERT_TRUE(shell("GIT_COMMITTER_DATE='1700000000 +0000' " + git + "commit -q -m first"));
  auto first = shell(git + "rev-parse HEAD");
  ASSERT_TRUE(first);
  // The expected time, 1700000000, is the committer date of the command above.
  EXPECT_EQ(identity_of(repo), unit(*first, false, 1700000000));

  // Untracked files leave the tree clean; a changed tracked file makes it dirty.
  std::ofstream(repo / "untracked.txt") << "x\n";
  EXPECT_EQ(identity_of(repo), unit(*first, false, 1700000000));
  std::ofstream(repo / "tracked.txt") << "two\n";
  EXPECT_EQ(identity_of(repo), unit(*first, true, 1700000000));

  // A new commit is the new revision, at its own commit time.
  ASSERT_TRUE(shell("GIT_COMMITTER_DATE='1700000500 +0000' " + git + "commit -q -am second"));
  auto second = shell(git + "rev-parse HEAD");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(identity_of(repo), unit(*second, false, 1700000500));

  // A folder inside the checkout is not a checkout of its own: it keeps the fallback.
  fs::create_directories(repo / "inner");
  EXPECT_EQ(identity_of(repo / "inner"), unit(std::string(40, '0'), true, 0));
}

TEST_F(BuildIdentityScript, TreeWithoutGitKeepsTheFallback) {
  fs::path plain = root_ / "unpacked";
  fs::create_directories(plain);
  EXPECT_EQ(identity_of(plain), unit(std::string(40, '0'), true, 0));
}

TEST(BuildInfo, UnreadableExecutableHasNoHash) {
  auto info = endpoint::compute_binary_info("/nonexistent/agent");
  // The path is reported even when nothing can be read there; only the hash is absent.
  EXPECT_EQ(info.path, "/nonexistent/agent");
  EXPECT_FALSE(info.sha256);
  EXPECT_EQ(endpoint::to_ordered_json(std::optional(info)).dump(),
            "{\"path\":\"/nonexistent/agent\",\"sha256\":null}");
  // The well-known digest of the empty input.
  fs::path empty = fs::temp_directory_path() / fmt::format("empty-{}", ::getpid());
  { std::ofstream(empty).flush(); }
  EXPECT_EQ(endpoint::sha256_file_hex(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::remove(empty);
}

}  // namespace
