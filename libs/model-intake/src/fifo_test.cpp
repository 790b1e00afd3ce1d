// A FIFO named like a model must neither hang a reader (no writer ever comes) nor be listed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "intake_testing.hpp"
#include "model_intake/archive.hpp"
#include "model_intake/intake.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"

namespace model_intake {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(NonRegularFiles, ReadersRefuseAFifoAtOnce) {
  TempDir d;
  // No process writes to these FIFOs, so a reader that opened one in blocking mode would hang the
  // test instead of failing an assertion.
  for (const char* name : {"q.stl", "q.zip", "q.3mf"}) {
    ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
  }
  auto stl = stl_read::read_stl(d / "q.stl", 10);
  ASSERT_FALSE(stl);
  EXPECT_EQ(stl.error().to_string(), "io: not a regular file");

  auto zip = archive::extract_zip(d / "q.zip", d / "out", {});
  ASSERT_FALSE(zip);
  // The zip reader puts the path into the text, while the STL reader above gives only the reason.
  EXPECT_EQ(zip.error().to_string(), "io: " + (d / "q.zip").string() + ": not a regular file");

  auto threemf = three_mf::extract_3mf(d / "q.3mf", d / "out", IntakeLimits{1000, 10, 1 << 20});
  ASSERT_FALSE(threemf);
  // Here the text names the path but carries no "io: " prefix, unlike the zip case.
  EXPECT_EQ(threemf.error().to_string(), (d / "q.3mf").string() + ": not a regular file");
}

TEST(NonRegularFiles, WalkPassesOverFifos) {
  TempDir d;
  write_file(d / "b.stl", "x");
  fs::create_directories(d / "sub");
  // The .stl ending would get it listed by name, so its file type has to keep it out.
  ASSERT_EQ(::mkfifo((d / "sub/p.stl").c_str(), 0600), 0);
  auto r = collect_model_files(d.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<fs::path>{d / "b.stl"});
}

}  // namespace
}  // namespace model_intake
