// The updater is chosen when the shell is built: built twice, once with
// self-update on and once off (a distribution's package, which apt updates).
// With it off there is no updater facility, so no task starts and nothing
// kept is installed: no request to the download host, no program run from the
// install folder.
#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "fake_backend.hpp"
#include "lib/run.hpp"
#include "shell/runtime.hpp"
#include "update/flow.hpp"
#include "update_support.hpp"

namespace tarvix {
namespace {

TEST(Updater, PresentExactlyWhenTheBuildUpdatesItself) {
  test::TempDir dir;
  test::Log log;
  auto record = config::Record::build();
  ASSERT_TRUE(record);
  const bool self_update = config::k_build_settings.self_update;

  shell::Builder builder;
  add_facilities(builder, desktop::SocketEnvironment{.xdg_runtime_dir = dir.path().string()});
  builder.manage(std::make_shared<const config::Record>(std::move(*record)));
  bool restarted = false;
  builder.setup([&](shell::App& app) -> Result<void> {
    EXPECT_EQ(app.try_state<const update::UpdaterConfig>() != nullptr, self_update);
    update::install_waiting(app, [&](const std::filesystem::path&) { restarted = true; });
    // A task that never sleeps past its first wait nor attempts anything.
    update::start(app, [](const shell::App&) { ADD_FAILURE() << "nothing is ready"; },
                  {.sleep = [](std::chrono::seconds) { return false; },
                   .attempt = [](const shell::App&) -> Result<bool> {
                     ADD_FAILURE() << "no attempt";
                     return false;
                   },
                   .partial_bytes = [](const shell::App&) -> std::uint64_t { return 0; }});
    EXPECT_EQ(app.try_state<update::Pending>() != nullptr, self_update)
        << "the task's state exists only where the task does";
    update::install_pending(app);
    app.exit(0);
    return {};
  });
  shell::AppInfo info;
  info.identifier = "com.tarvix.desktop.updater-test";
  auto built = shell::detail::build_with_backend(builder, std::move(info),
                                                 std::make_unique<test::FakeBackend>(log));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(nullptr), 0);
  EXPECT_FALSE(restarted);
}

}  // namespace
}  // namespace tarvix
