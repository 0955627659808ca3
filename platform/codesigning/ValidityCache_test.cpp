#include "platform/codesigning/ValidityCache.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

FileIdentity file(ino_t inode) {
  return FileIdentity{1, inode, 1000, 1700000000, 5};
}

TEST(ValidityCacheTest, EntriesLastTheirLifetime) {
  ValidityCache cache(4, 10min);
  const auto start = ValidityCache::Clock::now();
  cache.remember(file(1), "anchors", start);
  EXPECT_TRUE(cache.contains(file(1), "anchors", start + 10min - 1s));
  EXPECT_FALSE(cache.contains(file(1), "other anchors", start));
  FileIdentity changed = file(1);
  changed.changeNanoseconds += 1;
  EXPECT_FALSE(cache.contains(changed, "anchors", start));
  EXPECT_FALSE(cache.contains(file(1), "anchors", start + 10min));
  EXPECT_EQ(cache.size(), 0u) << "an expired entry is dropped";
}

TEST(ValidityCacheTest, HoldsAtMostItsCapacityForgettingTheOldest) {
  ValidityCache cache(2);
  cache.remember(file(1), "c");
  cache.remember(file(2), "c");
  cache.remember(file(1), "c");  // again: refreshed, not doubled
  cache.remember(file(3), "c");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains(file(2), "c"));
  EXPECT_TRUE(cache.contains(file(1), "c"));
  EXPECT_TRUE(cache.contains(file(3), "c"));
}

}  // namespace
}  // namespace velmora::platform
