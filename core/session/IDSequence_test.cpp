#include "core/session/IDSequence.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(IDSequenceTest, NumbersFollowTheStartAndNoneIsHandedOutTwice) {
  IDSequence replies;
  IDSequence jobs(200);
  EXPECT_EQ(replies.next("a-"), "a-1");
  EXPECT_EQ(jobs.next("J-"), "J-201");
  EXPECT_EQ(replies.next("s-0123ABCD-"), "s-0123ABCD-2");  // one sequence, whatever the prefix

  // Threads asking at once share the numbers between them.
  IDSequence shared;
  constexpr int threadCount = 4;
  constexpr int perThread = 1000;
  std::vector<std::vector<std::string>> taken(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&shared, &ids = taken[t]] {
      for (int i = 0; i < perThread; ++i) ids.push_back(shared.next("b-"));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : taken) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), std::size_t{threadCount * perThread});
  EXPECT_TRUE(distinct.contains("b-1"));
  EXPECT_TRUE(distinct.contains("b-" + std::to_string(threadCount * perThread)));
}

}  // namespace
}  // namespace velmora
