#pragma once
// A preset store opened the way the start-up opens it, over a fresh data folder and agent.db.
#include <memory>

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "profile/profile_testing.hpp"
#include "profile/store/store.hpp"

namespace profile::testing {

class OpenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::PresetStore::open(presets(), dir_.path() / "state",
                                      db::shared(open_db(dir_.path())));
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  std::filesystem::path presets() const { return dir_.path() / "profiles"; }

  db::testing::TempDir dir_;
  std::shared_ptr<store::PresetStore> store_;
};

}  // namespace profile::testing
