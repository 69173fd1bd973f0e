/*
 * Drives the channel sender with a callback that collects payloads, so numbering and the end
 * marker can be checked without a page. The sender wraps each message with the next index,
 * starting at 0, and the end marker takes the index after the last message. A table then covers
 * which JSON arguments count as a channel.
 */
#include "host/bridge/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace talvorin::bridge {
namespace {

// Messages take 0, 1 and 2 and the end marker 3. The send and the second end that follow post
// nothing, so the count stays at four.
TEST(channel_sender, numbers_messages_and_ends_one_past_the_last) {
  std::vector<Json> posted;
  IndexedChannelSender sender([&](Json payload) { posted.push_back(std::move(payload)); });
  sender.send({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
  sender.send({{"event", "Progress"}, {"data", {{"chunkLength", 10}}}});
  sender.send({{"event", "Finished"}});
  sender.end();
  sender.send({{"event", "late"}});
  sender.end();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(
      posted[0],
      (Json{{"index", 0}, {"message", {{"event", "Started"}, {"data", {{"contentLength", 10}}}}}}));
  EXPECT_EQ(posted[1]["index"], 1);
  EXPECT_EQ(posted[2], (Json{{"index", 2}, {"message", {{"event", "Finished"}}}}));
  EXPECT_EQ(posted[3], (Json{{"index", 3}, {"end", true}}));
}

TEST(channel_sender, an_empty_channel_ends_at_index_zero) {
  std::vector<Json> posted;
  IndexedChannelSender sender([&](Json payload) { posted.push_back(std::move(payload)); });
  sender.end();
  EXPECT_EQ(posted, std::vector<Json>{(Json{{"index", 0}, {"end", true}})});
}

// The callback's mutex guards the vector but cannot restore an order. Were an index taken in one
// step and posted in another, two threads could post 6 before 5, and the sorted check would fail.
TEST(channel_sender, indexes_stay_unique_and_gapless_across_threads) {
  std::mutex mutex;
  std::vector<uint64_t> indexes;
  IndexedChannelSender sender([&](Json payload) {
    std::lock_guard lock(mutex);
    indexes.push_back(payload["index"].get<uint64_t>());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) sender.send(i);
    });
  }
  for (auto& thread : threads) thread.join();
  sender.end();
  ASSERT_EQ(indexes.size(), 1001u);
  EXPECT_EQ(indexes.back(), 1000u) << "the end marker comes one past the last message";
  EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
  for (uint64_t i = 0; i < indexes.size(); ++i) ASSERT_EQ(indexes[i], i);
}

TEST(channel_sender, recognises_channel_arguments) {
  struct Case {
    Json argument;
    std::optional<uint32_t> id;
  };
  // An id must be a number from 1 to the largest uint32_t, under a key that stands alone:
  // 4294967296 is one too many.
  const std::vector<Case> cases = {
      {{{"__talvorinChannel", 4}}, 4u},
      {{{"__talvorinChannel", 0}}, std::nullopt},
      {{{"__talvorinChannel", -1}}, std::nullopt},
      {{{"__talvorinChannel", 4294967296ull}}, std::nullopt},
      {{{"__talvorinChannel", "4"}}, std::nullopt},
      {{{"__talvorinChannel", 4}, {"other", 1}}, std::nullopt},
      {Json(4), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.dump());
    EXPECT_EQ(channel_id(c.argument), c.id);
  }
}

}  // namespace
}  // namespace talvorin::bridge
