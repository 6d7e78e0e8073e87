#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace tarvix::shell {
namespace {

using namespace std::chrono_literals;

TEST(UserDirs, FollowXdgRules) {
  struct Case {
    const char* name;
    DirEnvironment env;
    DirKind kind;
    const char* expected;  // null: an error
  };
  const Case cases[] = {
      {"config from XDG",
       {"/x/conf", "/x/cache", "/home/u"},
       DirKind::config,
       "/x/conf/com.tarvix.desktop"},
      {"cache from XDG",
       {"/x/conf", "/x/cache", "/home/u"},
       DirKind::cache,
       "/x/cache/com.tarvix.desktop"},
      {"config fallback",
       {std::nullopt, std::nullopt, "/home/u"},
       DirKind::config,
       "/home/u/.config/com.tarvix.desktop"},
      {"cache fallback",
       {std::nullopt, std::nullopt, "/home/u"},
       DirKind::cache,
       "/home/u/.cache/com.tarvix.desktop"},
      {"empty XDG value ignored",
       {"", "", "/home/u"},
       DirKind::config,
       "/home/u/.config/com.tarvix.desktop"},
      {"relative XDG value ignored",
       {"rel/conf", "rel", "/home/u"},
       DirKind::cache,
       "/home/u/.cache/com.tarvix.desktop"},
      {"no home", {std::nullopt, std::nullopt, std::nullopt}, DirKind::config, nullptr},
      {"relative home", {std::nullopt, std::nullopt, "home"}, DirKind::config, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = user_dir(c.kind, "com.tarvix.desktop", c.env);
    if (!c.expected) {
      EXPECT_FALSE(dir);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(Runtime, SpawnsTimersAndCancels) {
  Runtime runtime(2);
  std::promise<void> spawned;
  runtime.spawn([&] { spawned.set_value(); });
  EXPECT_EQ(spawned.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> fired;
  auto timer = runtime.after(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> cancelled_ran = false;
  auto cancelled = runtime.after(200ms, [&] { cancelled_ran = true; });
  cancelled->cancel();
  std::promise<void> later;
  auto after = runtime.after(400ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, ShutdownWakesSleepers) {
  Runtime runtime(2);
  std::promise<bool> slept;
  runtime.spawn([&] { slept.set_value(runtime.sleep_for(1h)); });
  runtime.shutdown();
  auto result = slept.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "a sleep cut short by shutdown says so";
  EXPECT_TRUE(runtime.is_shut_down());
}

}  // namespace
}  // namespace tarvix::shell
