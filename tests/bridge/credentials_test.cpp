/*
 * Runs the credential cache and its command group against stores held in memory. A command goes
 * from the group to a worker, from there to the cache and on to the store, and the answer comes
 * back through a recorded reply. The cache reads the store when it is attached; once the store
 * refuses, the token lives in memory alone. Each test keeps the store's state outside the store,
 * because the cache takes ownership of the store itself.
 */
#include "host/bridge/credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "host/groups/credentials.hpp"
#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::make_credentials_group;

using testing::RecordingReply;

// A credential store whose answers the test decides.
struct StoreState {
  // What the keyring would hold. It stays readable after the cache has gone over to memory, which
  // shows whether a stale item was left alone.
  std::optional<std::string> item;
  bool refuse_load = false;
  bool refuse_save = false;
  bool refuse_remove = false;
  // Counts refused calls too, so an unchanged number proves that the store was not asked.
  int calls = 0;
};

class ScriptedStore final : public SecretStore {
 public:
  // Keeps a reference, so the state must outlive the cache that owns this store; the tests declare
  // the state first for that reason.
  explicit ScriptedStore(StoreState& state) : state_(state) {}
  Result<std::optional<std::string>> load() override {
    ++state_.calls;
    // A refusal is an error, while an empty store is a success without a value. The cache treats
    // the two differently: only the error makes the store unavailable.
    if (state_.refuse_load) return fail("no secret service");
    return state_.item;
  }
  Result<void> save(const std::string& token) override {
    ++state_.calls;
    if (state_.refuse_save) return fail("access denied");
    state_.item = token;
    return {};
  }
  Result<void> remove() override {
    ++state_.calls;
    if (state_.refuse_remove) return fail("access denied");
    state_.item.reset();
    return {};
  }

 private:
  StoreState& state_;
};

TEST(credentials, reads_the_item_at_start) {
  StoreState state{.item = "tok-1"};
  CredentialCache cache;
  cache.attach_store(std::make_unique<ScriptedStore>(state));
  EXPECT_EQ(cache.snapshot().token, "tok-1");
  EXPECT_TRUE(cache.snapshot().store_available);
}

// An empty answer to the first read does not rule the store out: the save that follows still has
// to reach it.
TEST(credentials, a_locked_or_empty_store_is_available_without_a_token) {
  StoreState state;  // a locked keyring answers like a missing item
  CredentialCache cache;
  cache.attach_store(std::make_unique<ScriptedStore>(state));
  EXPECT_EQ(cache.snapshot().token, std::nullopt);
  EXPECT_TRUE(cache.snapshot().store_available);
  cache.save("tok-2");
  EXPECT_EQ(state.item, "tok-2");
}

TEST(credentials, a_store_that_refuses_at_start_leaves_the_token_in_memory) {
  StoreState state{.item = "stale", .refuse_load = true};
  CredentialCache cache;
  cache.attach_store(std::make_unique<ScriptedStore>(state));
  EXPECT_FALSE(cache.snapshot().store_available);
  EXPECT_EQ(cache.snapshot().token, std::nullopt);
  state.refuse_load = false;
  // Counted after the refused first read. The store would answer from here on, so any further call
  // would raise the number and also show up in the item.
  const int calls = state.calls;
  EXPECT_EQ(cache.save("tok-3").token, "tok-3");
  EXPECT_EQ(cache.refresh().token, "tok-3");
  EXPECT_EQ(state.calls, calls) << "a refusing store is not asked again in this run";
  EXPECT_EQ(state.item, "stale");
  EXPECT_EQ(cache.remove().token, std::nullopt);
}

// The store accepts the first read and refuses the write. The new token must survive in memory,
// and a refresh must not bring back the old one, which the store still holds.
TEST(credentials, a_refused_write_falls_back_to_memory) {
  StoreState state{.item = "old", .refuse_save = true};
  CredentialCache cache;
  cache.attach_store(std::make_unique<ScriptedStore>(state));
  ASSERT_TRUE(cache.snapshot().store_available);
  const auto after = cache.save("new");
  EXPECT_FALSE(after.store_available);
  EXPECT_EQ(after.token, "new");
  EXPECT_EQ(cache.refresh().token, "new") << "memory holds the token, not the stale item";
}

TEST(credentials, without_a_store_the_token_lives_in_memory) {
  CredentialCache cache;
  EXPECT_FALSE(cache.snapshot().store_available);
  cache.save("mem");
  EXPECT_EQ(cache.snapshot().token, "mem");
  cache.remove();
  EXPECT_EQ(cache.snapshot().token, std::nullopt);
}

// Five calls give three notices: the store becoming available, the token set to a, and the token
// removed. The repeated save and the refresh leave the snapshot as it was, so they stay silent.
TEST(credentials, listeners_hear_each_change_once) {
  StoreState state;
  CredentialCache cache;
  std::vector<CredentialSnapshot> heard;
  cache.add_listener([&](const CredentialSnapshot& now) { heard.push_back(now); });
  cache.attach_store(std::make_unique<ScriptedStore>(state));  // unavailable -> available
  cache.save("a");
  cache.save("a");  // no change
  cache.refresh();  // no change
  cache.remove();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_TRUE(heard[0].store_available);
  EXPECT_EQ(heard[1].token, "a");
  EXPECT_EQ(heard[2].token, std::nullopt);
}

// Holds the first read until the test opens the gate.
class GatedStore final : public SecretStore {
 public:
  GatedStore(StoreState& state, std::shared_future<void> gate) : inner_(state), gate_(gate) {}
  // Waits before the inner store counts the call, so the count stays 0 while the gate is shut.
  // Saving and removing do not wait here: a save that failed to wait for the read would be counted
  // at once.
  Result<std::optional<std::string>> load() override {
    gate_.wait();
    return inner_.load();
  }
  Result<void> save(const std::string& token) override { return inner_.save(token); }
  Result<void> remove() override { return inner_.remove(); }

 private:
  ScriptedStore inner_;
  std::shared_future<void> gate_;
};

// Both outcomes of the read are tried with a snapshot and a save already waiting. The save must
// come after the read in either case; otherwise the older item could replace the token just saved.
TEST(credentials, a_read_in_the_background_holds_back_every_call_until_it_is_done) {
  struct Case {
    const char* name;
    bool refuse_load;
    std::optional<std::string> token;  // what the read yields
    bool available;
  };
  const Case cases[] = {{"item held", false, "tok-bg", true},
                        {"store refuses", true, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreState state{.item = "tok-bg", .refuse_load = c.refuse_load};
    std::promise<void> open;
    // Declared before the pool and the two futures, so it is destroyed after them and no thread is
    // left using it.
    CredentialCache cache;
    std::vector<CredentialSnapshot> heard;
    cache.add_listener([&](const CredentialSnapshot& now) { heard.push_back(now); });
    WorkerPool workers(1);
    cache.attach_store_in_background(std::make_unique<GatedStore>(state, open.get_future().share()),
                                     workers);
    // The start-up thread goes on at once; whoever asks for the token waits.
    auto asked = std::async(std::launch::async, [&] { return cache.snapshot(); });
    auto saved = std::async(std::launch::async, [&] { return cache.save("tok-new"); });
    // This must not end the test early. With the gate still shut, the destructors of the async
    // futures would wait for their calls, and the calls for a read that could no longer start.
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the token was answered before the store was read";
    EXPECT_EQ(state.calls, 0);
    open.set_value();
    const auto first = asked.get();
    const auto after_save = saved.get();
    // Either call may come first once the read is done; the read itself
    // always came before both.
    EXPECT_TRUE(first.token == c.token || first.token == "tok-new");
    EXPECT_EQ(first.store_available, c.available);
    EXPECT_EQ(after_save.token, "tok-new");
    // If the read succeeded, the save replaced the item. If it was refused, the save went to
    // memory and the item is still the one from the start.
    EXPECT_EQ(state.item, c.available ? std::optional<std::string>("tok-new") : "tok-bg");
    // The save changes the token in both cases, so at least one notice has come by the time it
    // returns.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().store_available, c.available);
  }
}

TEST(credentials, a_read_that_a_quitting_pool_drops_leaves_the_token_in_memory) {
  StoreState state{.item = "tok-bg"};
  CredentialCache cache;
  WorkerPool workers(1);
  // The pool is closed before the read is handed to it, so the read is dropped. Had the cache gone
  // on waiting for it, the snapshot below would hang.
  workers.shutdown(std::chrono::milliseconds(0));
  cache.attach_store_in_background(std::make_unique<ScriptedStore>(state), workers);
  // Answers instead of waiting for a read that never comes.
  EXPECT_FALSE(cache.snapshot().store_available);
  EXPECT_EQ(cache.save("tok-new").token, "tok-new");
  EXPECT_EQ(state.calls, 0);
}

TEST(credentials, the_group_answers_from_the_workers) {
  StoreState state{.item = "tok"};
  CredentialCache cache;
  cache.attach_store(std::make_unique<ScriptedStore>(state));
  WorkerPool workers(2);
  auto group = make_credentials_group(cache, workers);
  EXPECT_EQ(group.name(), "credentials");

  // One command, with either a value or an error expected, and the item the store must hold once
  // the answer is in.
  struct Step {
    const char* command;
    Json args;
    std::optional<Json> value;
    std::optional<std::string> error;
    std::optional<std::string> item_after;
  };
  // The steps share one cache and build on each other. The number in place of a text is refused
  // before it reaches the store, so tok-2 is still there for the next get.
  const std::vector<Step> steps = {
      {"get", Json::object(), Json{{"token", "tok"}, {"storeAvailable", true}}, std::nullopt,
       "tok"},
      {"set", {{"token", "tok-2"}}, Json{{"storeAvailable", true}}, std::nullopt, "tok-2"},
      {"set",
       {{"token", 5}},
       std::nullopt,
       "invalid args `token` for command `set`: expected a text",
       "tok-2"},
      {"get", Json::object(), Json{{"token", "tok-2"}, {"storeAvailable", true}}, std::nullopt,
       "tok-2"},
      {"delete", Json::object(), Json{{"storeAvailable", true}}, std::nullopt, std::nullopt},
      {"get", Json::object(), Json{{"token", nullptr}, {"storeAvailable", true}}, std::nullopt,
       std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " " + step.args.dump());
    EXPECT_TRUE(group.handles(step.command));
    auto reply = std::make_shared<RecordingReply>();
    group.invoke(Call{step.command, step.args, reply, {}});
    // The answer comes from a worker thread, so neither the reply nor the store's item is looked
    // at before it is in.
    ASSERT_TRUE(reply->wait());
    EXPECT_EQ(reply->value(), step.value);
    EXPECT_EQ(reply->error(), step.error);
    EXPECT_EQ(state.item, step.item_after);
  }
}

// The page signs in and, on the service's 401, signs out at once: the store
// must see the writes in that order, or the token stays in the keyring.
TEST(credentials, writes_reach_the_store_in_the_order_sent) {
  struct Recording final : public SecretStore {
    std::mutex mutex;
    std::vector<std::string> log;
    std::optional<std::string> item;
    Result<std::optional<std::string>> load() override {
      std::lock_guard lock(mutex);
      return item;
    }
    Result<void> save(const std::string& token) override {
      // The pause lies outside the lock and removal has none. If a delete ran beside the set sent
      // before it, it would finish first and the log would show them swapped.
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // a store takes its time
      std::lock_guard lock(mutex);
      log.push_back("set " + token);
      item = token;
      return {};
    }
    Result<void> remove() override {
      std::lock_guard lock(mutex);
      log.push_back("delete");
      item.reset();
      return {};
    }
  };
  auto store = std::make_unique<Recording>();
  // Taken before the pointer is moved away. Moving the pointer leaves the store where it is, so
  // the reference holds for as long as the cache keeps the store.
  Recording& recorded = *store;
  CredentialCache cache;
  cache.attach_store(std::move(store));
  // With a single worker the order would come by itself; four make the group responsible for it.
  WorkerPool workers(4);
  auto group = make_credentials_group(cache, workers);

  std::vector<std::string> expected;
  std::vector<std::shared_ptr<RecordingReply>> replies;
  // Sends 80 commands without waiting for an answer between them, so that sets and deletes pile up
  // in the pool.
  for (int round = 0; round < 40; ++round) {
    const std::string token = "tok-" + std::to_string(round);
    for (auto [command, args] :
         {std::pair{"set", Json{{"token", token}}}, std::pair{"delete", Json::object()}}) {
      auto reply = std::make_shared<RecordingReply>();
      group.invoke(Call{command, args, reply, {}});
      replies.push_back(reply);
    }
    expected.push_back("set " + token);
    expected.push_back("delete");
  }
  // After the last answer no command is running, which is why the log and the item can be read
  // below without the store's mutex.
  for (auto& reply : replies) ASSERT_TRUE(reply->wait());
  EXPECT_EQ(recorded.log, expected);
  EXPECT_EQ(recorded.item, std::nullopt) << "signed out means no token in the store";
  EXPECT_EQ(cache.snapshot().token, std::nullopt);
}

}  // namespace
}  // namespace talvorin::bridge
