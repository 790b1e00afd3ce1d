#include "profile/bundle/content_archive.hpp"

#include <gtest/gtest.h>

namespace {

using profile::bundle::ArchiveEntry;
using profile::bundle::write_tar;

TEST(ContentArchive, CanonicalBytesWhateverTheOrder) {
  EXPECT_EQ(*write_tar({}), std::string(1024, '\0'));
  std::vector<ArchiveEntry> a{{"process/b.json", std::string(512, 'p')},
                              {"filament/a.json", std::string(513, 'f')},
                              {"machine/e.json", ""}};
  std::vector<ArchiveEntry> b{a[2], a[0], a[1]};
  auto ta = write_tar(a);
  ASSERT_TRUE(ta);
  EXPECT_EQ(*ta, *write_tar(b));
  // filament: header + 2 blocks; machine: header only; process: header + 1 block; end marker.
  EXPECT_EQ(ta->size(), 512u * 3 + 512u + 512u * 2 + 1024u);
  EXPECT_EQ(ta->substr(0, 15), "filament/a.json");
  EXPECT_EQ(ta->substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(ta->substr(124, 12), std::string("00000001001\0", 12));
  // The checksum counts its own field as spaces.
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : (unsigned char)(*ta)[i];
  EXPECT_EQ(std::stoul(ta->substr(148, 7), nullptr, 8), sum);
}

TEST(ContentArchive, NamesThatFitNoHeaderAreRefused) {
  auto r = write_tar({{std::string(120, 'x'), "c"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), profile::bundle::BundleError::Kind::TarballInvalid);
  EXPECT_TRUE(write_tar({{std::string(60, 'd') + "/" + std::string(90, 'f'), "c"}}));
}

}  // namespace
