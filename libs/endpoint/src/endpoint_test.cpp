#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "endpoint/build_info.hpp"
#include "endpoint/endpoint_file.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(EndpointFile, FailedPublishNamesThePath) {
  fs::path dir = fresh_dir("endpoint-busy");
  fs::path path = dir / "agent.endpoint";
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
  EXPECT_EQ(&bin, &endpoint::binary_info());
  ASSERT_TRUE(bin->sha256);
  EXPECT_EQ(bin->sha256, endpoint::sha256_file_hex(bin->path));
  std::string ua = endpoint::user_agent("VantrelRevaziAgent");
  EXPECT_TRUE(ua.starts_with("VantrelRevaziAgent/0.1.38 (")) << ua;
  EXPECT_TRUE(ua.ends_with("; sha256=" + *bin->sha256 + ")")) << ua;
  EXPECT_NE(ua.find(b.dirty ? "; dirty=true;" : "; dirty=false;"), std::string::npos);
}

TEST(BuildInfo, UnreadableExecutableHasNoHash) {
  auto info = endpoint::compute_binary_info("/nonexistent/agent");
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
