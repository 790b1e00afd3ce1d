/*
 * Checks the helpers behind the place_parts tool: the limit on copies, the import items built from
 * the requests, the result joined from the import and placement answers, and the rotation chosen
 * for a mesh. The first three tests work on values in memory and compare whole JSON or error
 * texts, so a changed word or key order fails them. The last one reads a fixture and files it
 * makes in a temporary directory, and also checks what gets logged. The tests share no state
 * beyond the small request builder.
 */
#include "assistant/turn/place.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace {

namespace pl = assistant::turn::place;
using requests::PartRequest;

PartRequest part(std::string id, std::uint32_t copies,
                 requests::Orientation o = requests::Orientation::Auto) {
  return PartRequest{std::move(id), copies, o};
}

TEST(PlaceParts, CopiesAreCountedOverTheWholeCall) {
  // The limit is inclusive: 50 + 30 + 20 = 100 passes with no error, and one more copy in the last
  // request makes 101 and is refused. No single request comes near the limit, so it is the sum
  // that counts.
  EXPECT_FALSE(pl::check_copies({part("a", 50), part("b", 30), part("c", 20)}));
  EXPECT_EQ(pl::check_copies({part("a", 50), part("b", 30), part("c", 21)}),
            "place_parts: at most 100 objects per call (copies summed), got 101; place the rest "
            "with another call");
}

TEST(PlaceParts, ImportItemsFollowTheRequestsAndNameUnknownParts) {
  const std::vector<assistant::turn::execute::MessagePart> parts = {{"p2", "Gear", "/m/gear.stl"},
                                                                    {"p1", "Box", "/m/box.stl"}};
  // Items come out in request order, although p1 is the second attachment. Two requests for the
  // same part stay two items with 2 and 1 copies; they are not merged into one with 3.
  auto items = pl::import_items({part("p1", 2), part("p1", 1, requests::Orientation::AsIs)}, parts);
  ASSERT_TRUE(items);
  EXPECT_EQ(record::to_compact(*items),
            R"([{"copies":2,"name":"Box","part_id":"p1","path":"/m/box.stl"},)"
            R"({"copies":1,"name":"Box","part_id":"p1","path":"/m/box.stl"}])");
  // One unknown id fails the whole list even though p1 is known. The ids in the message keep the
  // order of the attachments.
  EXPECT_EQ(pl::import_items({part("p1", 1), part("p9", 1)}, parts).error(),
            R"(place_parts: unknown part_id "p9"; parts of this message: p2, p1)");
  EXPECT_EQ(pl::import_items({part("p1", 1)}, {}).error(),
            R"(place_parts: unknown part_id "p1"; this message has no attached parts (only parts )"
            R"(from the Attachments of the current message can be placed))");
}

TEST(PlaceParts, ResultListsOnlyThisCallsObjects) {
  // The two answers are joined by object_id: o1 is in both, o2 was imported but not placed, and o9
  // was placed but does not come from this import. Only o1 may appear in the result, with its
  // part_id from the import and its name and size from the placement.
  auto imported = record::from_value<requests::Imported>(
      *record::parse(R"({"objects":[{"part_id":"p1","object_id":"o1","mesh_path":"/x"},)"
                     R"({"part_id":"p1","object_id":"o2"}],"failed":[]})"));
  auto placed = record::from_value<requests::Placed>(
      *record::parse(R"({"objects":[{"object_id":"o1","name":"Box","size_mm":[20,10,5]},)"
                     R"({"object_id":"o9","name":"Old","size_mm":[1,1,1]}],"fits":true})"));
  ASSERT_TRUE(imported && placed);
  EXPECT_EQ(record::to_compact(pl::place_result(*imported, *placed)),
            R"({"all_fit":true,"objects":[{"name":"Box","object_id":"o1","part_id":"p1",)"
            R"("size_mm":[20,10,5]}]})");

  // With o1 erased only the foreign o9 is left, so the objects list is empty but still written.
  // The "failed" key appears now that there are failures; the result above has none and leaves the
  // key out.
  imported->failed = {{"p2", "bad mesh"}, {"p3", "too big"}};
  placed->objects.erase(placed->objects.begin());
  EXPECT_EQ(record::to_compact(pl::place_result(*imported, *placed)),
            R"({"all_fit":true,"failed":[{"error":"bad mesh","part_id":"p2"},)"
            R"({"error":"too big","part_id":"p3"}],"objects":[]})");
  EXPECT_EQ(pl::import_failure_message(imported->failed),
            "no part was imported: p2: bad mesh; p3: too big");
  EXPECT_EQ(pl::import_failure_message({}), "no part was imported");
}

TEST(PlaceParts, TiltedMeshGetsTheLibrarysAnglesAndUnreadableOnesStayAsTheyAre) {
  const std::string box = std::string(ASSISTANT_TESTDATA) + "/tilted_box.stl";
  auto mesh = model_intake::stl_read::read_stl(box, pl::kMeshTriangleLimit);
  ASSERT_TRUE(mesh);
  // The expected angles come from the library itself, called with the same limits, so the test
  // does not pin numbers that belong to the algorithm.
  const auto expected = model_intake::suggest_orientation(*mesh, 45.0, 0.3);
  ASSERT_TRUE(expected.improves) << "the fixture must overhang as it lies";
  EXPECT_EQ(pl::orient_mesh(box), expected.rotation);

  db::testing::TempDir dir;
  const auto text = dir.path() / "notes.stl";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mesh reader opens the file.
  std::ofstream(text) << "this is not a mesh\n";
  const auto fifo = dir.path() / "pipe.stl";
  // Opening a pipe for reading normally blocks until a writer comes, and there is none here. A
  // reader that did not refuse it by file type could hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  db::testing::LogCapture logs;
  for (const auto& path : {text, dir.path(), fifo, dir.path() / "missing.stl"}) {
    EXPECT_FALSE(pl::orient_mesh(path.string())) << path;
  }
  const auto warned = logs.with_message("assistant: mesh unreadable, part placed as is");
  // Each of the four paths logs one warning, in loop order, so warned[i] belongs to the i-th path.
  // The assertion also guards the indexing below.
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[0]["error"], text.string() + ": parse: line 1: expected `solid`");
  EXPECT_EQ(warned[1]["error"], dir.path().string() + ": io: not a regular file");
  EXPECT_EQ(warned[3]["error"],
            (dir.path() / "missing.stl").string() + ": io: No such file or directory");
  EXPECT_EQ(warned[2]["error"], fifo.string() + ": io: not a regular file");
}

}  // namespace
