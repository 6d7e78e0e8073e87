// Where links go: the navigation policy, the sign-in bridge, and the deep-link
// and link-opener facilities, over the scripted backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/link_opener.hpp"
#include "desktop/login_start.hpp"
#include "desktop/single_instance.hpp"
#include "fake_backend.hpp"
#include "lib/main_window.hpp"
#include "lib/navigation.hpp"
#include "lib/run.hpp"
#include "lib/sign_in.hpp"
#include "shell/runtime.hpp"
#include "update_support.hpp"

namespace tarvix {
namespace {

// run()'s facilities include the window-state memory, which reads and writes
// the user's configuration directory: these tests get one of their own.
class PrivateConfigHome final : public testing::Environment {
 public:
  void SetUp() override {
    m_dir = std::make_unique<test::TempDir>();
    ::setenv("XDG_CONFIG_HOME", m_dir->path().c_str(), 1);
  }
  void TearDown() override { m_dir.reset(); }

 private:
  std::unique_ptr<test::TempDir> m_dir;
};
[[maybe_unused]] testing::Environment* const k_private_config_home =
    testing::AddGlobalTestEnvironment(new PrivateConfigHome);

constexpr const char* k_app = "https://app.tarvix.com/";

base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *base::Url::parse("about:invalid");
}

TEST(Navigation, StaysInApp) {
  struct Case {
    const char* target;
    bool expected;
    const char* app = k_app;
  };
  const Case cases[] = {
      {"https://app.tarvix.com/", true},
      {"https://app.tarvix.com/some/path?q=1#frag", true},
      {"https://app.tarvix.com:443/x", true},
      {"HTTPS://APP.TARVIX.COM/Upper", true},
      {"https://user:secret@app.tarvix.com/", true},
      {"https://app.tarvix.com:8443/", false},
      {"http://app.tarvix.com/", false},
      {"wss://app.tarvix.com/", false},
      {"https://sub.app.tarvix.com/", false},
      {"https://tarvix.com/", false},
      {"https://app.tarvix.com.example/", false},
      {"https://bücher.example/", true, "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", true, "https://BÜCHER.example/"},
      {"https://127.0.0.1:47443/x", true, "https://127.0.0.1:47443/"},
      {"https://127.0.0.1:47445/x", false, "https://127.0.0.1:47443/"},
      {"blob:https://app.tarvix.com/5b2f", true},
      {"blob:https://elsewhere.example/5b2f", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/html,<p>hi", false},
      {"mailto:someone@app.tarvix.com", false},
      {"tel:+15551234", false},
      {"file:///etc/passwd", false},
      {"com.tarvix.desktop://auth/callback#t=1", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(stays_in_app(url(c.target), url(c.app)), c.expected);
  }
}

TEST(SignIn, IsDesktopSignInStart) {
  struct Case {
    const char* name;
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      {"the one pair", "https://app.tarvix.com/api/auth-bridge/start?to=desktop", true},
      {"extra pairs around", "https://app.tarvix.com/api/auth-bridge/start?a=1&to=desktop&b=2",
       true},
      {"extra pair before", "https://app.tarvix.com/api/auth-bridge/start?next=%2Fx&to=desktop",
       true},
      {"later pair counts", "https://app.tarvix.com/api/auth-bridge/start?to=web&to=desktop", true},
      {"http", "http://app.tarvix.com/api/auth-bridge/start?to=desktop", true},
      {"other host and port", "https://elsewhere.example:8443/api/auth-bridge/start?to=desktop",
       true},
      {"percent-escaped letter", "https://app.tarvix.com/api/auth-bridge/start?to=d%65sktop", true},
      {"escaped name", "https://app.tarvix.com/api/auth-bridge/start?t%6F=desktop", true},
      {"dot segments resolved", "https://app.tarvix.com/api/x/../auth-bridge/start?to=desktop",
       true},
      {"fragment not examined", "https://app.tarvix.com/api/auth-bridge/start?to=desktop#to=web",
       true},
      {"web", "https://app.tarvix.com/api/auth-bridge/start?to=web", false},
      {"Desktop", "https://app.tarvix.com/api/auth-bridge/start?to=Desktop", false},
      {"trailing encoded space", "https://app.tarvix.com/api/auth-bridge/start?to=desktop%20",
       false},
      {"trailing plus (a space)", "https://app.tarvix.com/api/auth-bridge/start?to=desktop+",
       false},
      {"no query", "https://app.tarvix.com/api/auth-bridge/start", false},
      {"empty query", "https://app.tarvix.com/api/auth-bridge/start?", false},
      {"name only", "https://app.tarvix.com/api/auth-bridge/start?to", false},
      {"trailing slash", "https://app.tarvix.com/api/auth-bridge/start/?to=desktop", false},
      {"pair in the fragment", "https://app.tarvix.com/api/auth-bridge/start#to=desktop", false},
      {"path in other case", "https://app.tarvix.com/API/auth-bridge/start?to=desktop", false},
      // The server reads escapes of unreserved characters as the characters.
      {"escaped path letter", "https://app.tarvix.com/api/auth-bridge/%73tart?to=desktop", true},
      {"an escape that reads as another letter",
       "https://app.tarvix.com/%61pi/auth-bridge/st%41rt?to=desktop", false},
      {"escaped hyphen and dots", "https://app.tarvix.com/api/auth%2Dbridge/start?to=desktop",
       true},
      {"escaped slash stays a letter", "https://app.tarvix.com/api/auth-bridge%2Fstart?to=desktop",
       false},
      {"cut escape", "https://app.tarvix.com/api/auth-bridge/start%7?to=desktop", false},
      {"other path", "https://app.tarvix.com/api/auth-bridge/begin?to=desktop", false},
      {"wss", "wss://app.tarvix.com/api/auth-bridge/start?to=desktop", false},
      {"custom scheme", "com.tarvix.desktop://x/api/auth-bridge/start?to=desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_desktop_sign_in_start(url(c.address)), c.expected);
  }
}

// A page, or a frame in it, that starts the sign-in over and over opens the
// browser once; each click or key of the user's lets one more through.
TEST(SignIn, GateLetsThePageThroughOnceUntilTheUserActs) {
  using shell::Initiator;
  enum Step { page_start, user_start, user_acts };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> passed;  // one per start, in order
  };
  const Case cases[] = {
      {"a page's first start", {page_start}, {true}},
      {"a flood", {page_start, page_start, page_start}, {true, false, false}},
      {"the user's own starts", {user_start, user_start}, {true, true}},
      {"a page after the user's start", {user_start, page_start}, {true, false}},
      {"the user acts between",
       {page_start, user_acts, page_start, page_start},
       {true, true, false}},
      {"acting twice lets one through",
       {page_start, user_acts, user_acts, page_start, page_start},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInGate gate;
    std::vector<bool> passed;
    for (Step step : c.steps) {
      if (step == user_acts)
        gate.user_acted();
      else
        passed.push_back(gate.pass(step == user_start ? Initiator::user : Initiator::page));
    }
    EXPECT_EQ(passed, c.passed);
  }
}

TEST(SignIn, CallbackPage) {
  struct Case {
    const char* name;
    std::string link;
    const char* expected;  // null: no page
    const char* app = k_app;
  };
  const Case cases[] = {
      {"fragment", "com.tarvix.desktop://auth/callback#t=1&s=2",
       "https://app.tarvix.com/auth/callback#t=1&s=2"},
      {"empty fragment", "com.tarvix.desktop://auth/callback#",
       "https://app.tarvix.com/auth/callback#"},
      {"fragment kept as encoded", "com.tarvix.desktop://auth/callback#a%20b c\"d",
       "https://app.tarvix.com/auth/callback#a%20b%20c%22d"},
      {"upper-case scheme", "COM.Tarvix.DESKTOP://auth/callback#t",
       "https://app.tarvix.com/auth/callback#t"},
      {"app with a port", "com.tarvix.desktop://auth/callback#t",
       "https://127.0.0.1:47443/auth/callback#t", "https://127.0.0.1:47443/"},
      {"no fragment", "com.tarvix.desktop://auth/callback", nullptr},
      {"query", "com.tarvix.desktop://auth/callback?x=1#t", nullptr},
      {"empty query", "com.tarvix.desktop://auth/callback?#t", nullptr},
      {"port", "com.tarvix.desktop://auth:8080/callback#t", nullptr},
      {"user", "com.tarvix.desktop://me@auth/callback#t", nullptr},
      {"user and password", "com.tarvix.desktop://me:pw@auth/callback#t", nullptr},
      {"other host", "com.tarvix.desktop://login/callback#t", nullptr},
      {"host in upper case", "com.tarvix.desktop://AUTH/callback#t", nullptr},
      {"other path", "com.tarvix.desktop://auth/done#t", nullptr},
      {"trailing slash", "com.tarvix.desktop://auth/callback/#t", nullptr},
      {"no authority", "com.tarvix.desktop:/auth/callback#t", nullptr},
      {"https", "https://auth/callback#t", nullptr},
      {"other scheme", "com.tarvix.mobile://auth/callback#t", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = callback_page(url(c.link), url(c.app));
    if (c.expected)
      EXPECT_EQ(page ? page->href() : "(none)", c.expected);
    else
      EXPECT_FALSE(page) << page->href();
  }

  // A huge fragment comes over whole.
  std::string fragment(1 << 20, 'x');
  auto page = callback_page(url("com.tarvix.desktop://auth/callback#" + fragment), url(k_app));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->fragment(), fragment);
}

TEST(SignIn, StartPageIsTheFirstLaunchLinkWithACallbackPage) {
  const base::Url app = url(k_app);
  using Links = std::optional<std::vector<base::Url>>;
  EXPECT_EQ(start_page(std::nullopt, app).href(), k_app);
  EXPECT_EQ(start_page(Links(std::vector<base::Url>{}), app).href(), k_app);
  EXPECT_EQ(start_page(Links({url("com.tarvix.desktop://auth/callback"),
                              url("com.tarvix.desktop://auth/other#x")}),
                       app)
                .href(),
            k_app);
  EXPECT_EQ(start_page(Links({url("com.tarvix.desktop://auth/callback?q#no"),
                              url("com.tarvix.desktop://auth/callback#first"),
                              url("com.tarvix.desktop://auth/callback#second")}),
                       app)
                .href(),
            "https://app.tarvix.com/auth/callback#first");
}

// ---- over the scripted backend ----

// The application as run() assembles it, on the scripted backend: the record,
// the facilities in their order and the set-up step, or a set-up of the test's.
struct Harness {
  test::Log log;
  test::FakeBackend* backend = nullptr;
  test::TempDir runtime_dir;  // the single-instance socket's, private to the test

  // The windows' options hold hooks, and hooks hold handles on the
  // application that owns the backend: let go of them once it has run.
  void forget_windows() { backend->created.clear(); }

  Result<shell::Application> build(std::vector<std::string> arguments, shell::SetupStep setup,
                                   std::shared_ptr<desktop::LinkOpener> opener = nullptr) {
    // The set-up step and the exit hooks touch the per-user folders (a kept
    // update, the window state): the test's own, never the user's.
    ::setenv("XDG_CONFIG_HOME", (runtime_dir.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (runtime_dir.path() / "cache").c_str(), 1);
    shell::Builder builder;
    builder.manage(std::make_shared<const config::Record>(*config::Record::build()));
    if (opener) {
      builder.facility(std::make_shared<desktop::DeepLinks>());
      builder.facility(std::move(opener));
      // The tray's check item reads it; a home of the test's own.
      builder.facility(std::make_shared<desktop::LoginStart>(
          desktop::LoginEntry{"Tarvix", "/nonexistent/tarvix-desktop", "--autostart", ""},
          shell::DirEnvironment{{}, {}, runtime_dir.path().string()}));
      builder.facility(std::make_shared<update::UpdaterFacility>(updater_config));
    } else {
      add_facilities(builder, {.xdg_runtime_dir = runtime_dir.path().string()});
    }
    builder.setup(std::move(setup));
    shell::AppInfo info;
    info.identifier = "com.tarvix.desktop";
    info.arguments = std::move(arguments);
    auto fake = std::make_unique<test::FakeBackend>(log);
    backend = fake.get();
    return shell::detail::build_with_backend(builder, std::move(info), std::move(fake));
  }
};

// Waits (at most long enough to show something is broken) until the log holds
// `count` lines.
bool wait_for_lines(test::Log& log, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(log.mutex);
      if (log.lines.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A link at launch picks the start page; a later launch's arguments, handed
// over the single-instance socket, bring the hidden main window forward and
// reach it through the deep-link facility: show, then navigation and show.
TEST(DeepLinks, LaunchLinkAndLaterLaunchesHandedOverTheSocket) {
  Harness h;
  const std::vector<std::string> later = {"tarvix-desktop",
                                          "--autostart",
                                          "https://elsewhere.example/",
                                          "com.tarvix.desktop://auth/callback#t=2",
                                          "COM.TARVIX.DESKTOP://auth/other#ignored",
                                          "com.tarvix.desktop://auth/callback#t=3"};
  const std::string socket = desktop::instance_socket_path(
      "com.tarvix.desktop", {.xdg_runtime_dir = h.runtime_dir.path().string()});
  const auto hand_over = [&](const std::vector<std::string>& arguments) {
    auto notified =
        desktop::notify_running_instance(socket, desktop::compose_message("/", arguments));
    EXPECT_TRUE(notified) << notified.error().message();
  };
  std::thread second_launches;
  auto app = h.build({"tarvix-desktop", "--autostart", "com.tarvix.desktop://auth/callback",
                      "com.tarvix.desktop://auth/callback#t=1"},
                     [&](shell::App& app) -> Result<void> {
                       TRY(setup_step(app, /*login_start=*/true));
                       h.log.add("set up");
                       second_launches = std::thread([&, app] {
                         hand_over(later);
                         // Nothing on the scheme: the window comes forward, no notification.
                         hand_over({"tarvix-desktop", "--autostart"});
                         EXPECT_TRUE(wait_for_lines(h.log, 13));
                         app.exit(0);
                       });
                       return {};
                     });
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(nullptr), 0);
  second_launches.join();
  ASSERT_EQ(h.backend->created.size(), 1u);
  const shell::WindowOptions& main = h.backend->created[0];
  EXPECT_EQ(main.start_url.href(),
            std::string(config::k_build_settings.app_url) + "auth/callback#t=1");
  EXPECT_FALSE(main.visible);
  const std::string page = std::string(config::k_build_settings.app_url) + "auth/callback";
  EXPECT_EQ(h.log.take(),
            (std::vector<std::string>{
                "create main", "create tray main", "set up", "window show", "window unminimize",
                "window focus", "window navigate " + page + "#t=2",
                "window navigate " + page + "#t=3", "window show", "window unminimize",
                "window focus", "window show", "window unminimize", "window focus"}));
  EXPECT_FALSE(std::filesystem::exists(socket)) << "removed at exit";
  h.forget_windows();
}

// on_deep_links: every link shows the window; only callbacks navigate it, in
// order; a failed navigation is one line and the rest goes on; no main window,
// nothing at all.
TEST(DeepLinks, OnDeepLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> links;
    bool main_window;
    bool navigation_fails;
    std::vector<std::string> log;
    std::string stderr_text;
  };
  const std::string page = "https://app.tarvix.com/auth/callback";
  const std::vector<std::string> shown = {"window show", "window unminimize", "window focus"};
  auto with_shown = [&](std::vector<std::string> lines) {
    lines.insert(lines.end(), shown.begin(), shown.end());
    return lines;
  };
  const std::string failed = "could not open the sign-in callback: scripted failure of navigate\n";
  const Case cases[] = {
      {"one callback",
       {"com.tarvix.desktop://auth/callback#t=1"},
       true,
       false,
       with_shown({"window navigate " + page + "#t=1"}),
       ""},
      {"malformed ones only show",
       {"com.tarvix.desktop://auth/callback", "com.tarvix.desktop://auth/callback?q#t",
        "com.tarvix.desktop://auth/elsewhere#t"},
       true,
       false,
       shown,
       ""},
      {"none at all still shows", {}, true, false, shown, ""},
      {"several in order, malformed skipped",
       {"com.tarvix.desktop://auth/callback#a", "com.tarvix.desktop://auth/x#b",
        "com.tarvix.desktop://auth/callback#"},
       true,
       false,
       with_shown({"window navigate " + page + "#a", "window navigate " + page + "#"}),
       ""},
      {"failures are lines, the rest goes on",
       {"com.tarvix.desktop://auth/callback#a", "com.tarvix.desktop://auth/callback#b"},
       true,
       true,
       with_shown({"window navigate " + page + "#a", "window navigate " + page + "#b"}),
       failed + failed},
      {"no main window", {"com.tarvix.desktop://auth/callback#a"}, false, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Log log;
    std::vector<base::Url> links;
    for (const auto& text : c.links) links.push_back(url(text));
    std::string stderr_text;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> Result<void> {
      if (c.main_window) {
        TRY(app.create_window(main_window_options(url(k_app), /*login_start=*/true)));
        log.take();
      }
      testing::internal::CaptureStderr();
      on_deep_links(app, links, url(k_app));
      stderr_text = testing::internal::GetCapturedStderr();
      app.exit(0);
      return {};
    });
    auto fake = std::make_unique<test::FakeBackend>(log);
    auto* backend = fake.get();
    // Scripted before the window exists: every window of this backend fails.
    struct FailingNavigation : shell::Facility {
      test::FakeBackend* backend;
      bool on;
      void on_window_ready(shell::App&, const shell::Window&) override {
        if (on) backend->last_window->failing.insert("navigate");
      }
    };
    auto failing = std::make_shared<FailingNavigation>();
    failing->backend = backend;
    failing->on = c.navigation_fails;
    builder.facility(failing);
    auto app = shell::detail::build_with_backend(builder, {}, std::move(fake));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(log.take(), c.log);
    EXPECT_EQ(stderr_text, c.stderr_text);
  }
}

// The hooks the main window gets, called as the web view would call them, with
// an open command that records its argument (or fails).
TEST(Navigation, HooksOfTheMainWindow) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvix-links-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string record = (dir / "opened").string();
  auto recorder = std::make_shared<desktop::LinkOpener>(
      std::vector<std::string>{"/bin/sh", "-c", "printf '%s\\n' \"$1\" >> '" + record + "'", "sh"});
  auto failing =
      std::make_shared<desktop::LinkOpener>(std::vector<std::string>{"/bin/sh", "-c", "exit 3"});

  struct Case {
    const char* name;
    bool new_window;  // else a navigation
    const char* target;
    shell::Decision decision;
    bool opened;
    shell::Initiator initiator = shell::Initiator::user;
  };
  // The build's origin, and the same host on http.
  const std::string app_url(config::k_build_settings.app_url);
  const std::string second = app_url + "second";
  const std::string plain_http = "http" + app_url.substr(5);
  const std::string start = app_url + "api/auth-bridge/start?to=desktop";
  const std::string start_elsewhere = "https://elsewhere.example/api/auth-bridge/start?to=desktop";
  const std::string start_on_http = plain_http + "api/auth-bridge/start?to=desktop";
  // The host written fully qualified, and the path as servers read it.
  const auto parsed_app = url(app_url);
  const std::string start_dotted = "https://" + parsed_app.hostname() + ".:" + parsed_app.port() +
                                   "/api/auth-bridge/%73tart?to=desktop";
  const std::string app_file = "file:///etc/passwd";
  const auto page = shell::Initiator::page;
  const Case cases[] = {
      {"navigation elsewhere", false, "https://elsewhere.example/", shell::Decision::allow, false},
      {"navigation to data", false, "data:text/plain,x", shell::Decision::allow, false},
      {"navigation to blob", false, "blob:https://elsewhere.example/1", shell::Decision::allow,
       false},
      // The web view shows no mail, telephone, file or custom address: the
      // window keeps its page, and a user's click reaches the default handler.
      {"navigation to mailto", false, "mailto:a@b.example", shell::Decision::cancel, true},
      {"navigation to tel", false, "tel:+15551234", shell::Decision::cancel, true},
      {"page's own navigation to mailto", false, "mailto:a@b.example", shell::Decision::cancel,
       false, page},
      {"navigation to a file", false, app_file.c_str(), shell::Decision::cancel, false},
      {"navigation to a custom scheme", false, "zoommtg://join?x=1", shell::Decision::cancel,
       false},
      {"sign-in start", false, start.c_str(), shell::Decision::cancel, true},
      {"sign-in start, host with a trailing dot and an escaped letter", false, start_dotted.c_str(),
       shell::Decision::cancel, true},
      {"sign-in start in a new window", true, start.c_str(), shell::Decision::cancel, true},
      // Only the application's own pages start a sign-in.
      {"sign-in start elsewhere", false, start_elsewhere.c_str(), shell::Decision::allow, false},
      {"sign-in start on http", false, start_on_http.c_str(), shell::Decision::allow, false},
      {"not quite the start", false, "https://elsewhere.example/api/auth-bridge/start?to=web",
       shell::Decision::allow, false},
      {"window on the app", true, second.c_str(), shell::Decision::allow, false},
      {"blank window", true, "about:blank", shell::Decision::allow, false},
      {"window elsewhere", true, "https://elsewhere.example/", shell::Decision::cancel, true},
      {"window on http", true, plain_http.c_str(), shell::Decision::cancel, true},
      {"window on mailto", true, "mailto:a@b.example", shell::Decision::cancel, true},
      {"window on tel", true, "tel:+15551234", shell::Decision::cancel, false},
      {"window on data", true, "data:text/html,x", shell::Decision::cancel, false},
      {"window on a custom scheme", true, "com.tarvix.desktop://auth/callback#t",
       shell::Decision::cancel, false},
  };
  for (bool fails : {false, true}) {
    Harness h;
    std::vector<std::string> lines;
    auto app = h.build(
        {"tarvix-desktop"},
        [&](shell::App& app) -> Result<void> {
          TRY(setup_step(app, /*login_start=*/true));
          const shell::WindowOptions& main = h.backend->created.at(0);
          for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fails ? ", failing" : ""));
            std::filesystem::remove(record);
            testing::internal::CaptureStderr();
            auto hook = c.new_window ? main.on_new_window : main.on_navigation;
            EXPECT_EQ(hook(url(c.target), c.initiator), c.decision);
            (fails ? failing : recorder)->wait_for_outcomes();
            std::string err = testing::internal::GetCapturedStderr();
            std::ifstream in(record);
            std::stringstream opened;
            opened << in.rdbuf();
            std::string href = url(c.target).href();
            if (fails) {
              EXPECT_EQ(opened.str(), "");
              EXPECT_EQ(err, c.opened ? "could not open " + href +
                                            " in the browser: /bin/sh "
                                            "exited with status 3\n"
                                      : "");
            } else {
              EXPECT_EQ(opened.str(), c.opened ? href + "\n" : "");
              EXPECT_EQ(err, "");
            }
          }
          app.exit(0);
          return {};
        },
        fails ? failing : recorder);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    h.forget_windows();
  }
  std::filesystem::remove_all(dir);
}

// The facility's own rules: which arguments are links, the settings' shape,
// and hostile argument lists that must neither crash nor hang.
TEST(DeepLinks, LinksAmongArguments) {
  const std::vector<std::string> schemes = {"com.tarvix.desktop"};
  auto hrefs = [&](std::vector<std::string> arguments) {
    std::vector<std::string> out;
    for (const auto& link : desktop::links_among(arguments, schemes)) out.push_back(link.href());
    return out;
  };
  EXPECT_EQ(hrefs({"com.tarvix.desktop://auth/callback#program-name"}), std::vector<std::string>{});
  EXPECT_EQ(hrefs({"p", "--autostart", "com.tarvix.desktop://a#1", "https://x.example/",
                   "Com.Tarvix.Desktop:b", "com.tarvix.desktopx://c", "com.tarvix.desktop",
                   "xcom.tarvix.desktop://d", "com.tarvix.desktop://a#2"}),
            (std::vector<std::string>{"com.tarvix.desktop://a#1", "com.tarvix.desktop:b",
                                      "com.tarvix.desktop://a#2"}));

  std::vector<std::string> hostile = {"p"};
  for (int i = 0; i < 100000; ++i) hostile.push_back("--flag" + std::to_string(i));
  hostile.push_back("com.tarvix.desktop://auth/callback#" + std::string(4 << 20, 'f'));
  hostile.push_back("com.tarvix.desktop://auth/callback#\xff\xfe\xc0\x80 bad utf-8");
  hostile.push_back("com.tarvix.desktop://[::1/");  // does not parse
  auto links = desktop::links_among(hostile, schemes);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].fragment()->size(), std::size_t{4} << 20);
  EXPECT_EQ(*links[1].fragment(), "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD%20bad%20utf-8");
}

TEST(DeepLinks, SchemesFromTheSettings) {
  auto record = config::Record::build();
  ASSERT_TRUE(record);
  auto schemes = desktop::schemes_of(record->facility_settings(desktop::k_deep_link_settings));
  ASSERT_TRUE(schemes);
  EXPECT_EQ(*schemes, std::vector<std::string>{"com.tarvix.desktop"});

  auto none = desktop::schemes_of(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const char* bad[] = {"[]",
                       "{}",
                       R"({"desktop": []})",
                       R"({"desktop": {"schemes": "x"}})",
                       R"({"desktop": {"schemes": [1]}})",
                       R"({"desktop": {"schemes": [""]}})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(desktop::schemes_of(&json));
  }
  auto upper = nlohmann::json::parse(R"({"desktop": {"schemes": ["COM.Tarvix.Desktop"]}})");
  EXPECT_EQ(*desktop::schemes_of(&upper), std::vector<std::string>{"com.tarvix.desktop"});
}

TEST(LinkOpener, RunsTheCommandWithTheAddressAndChecksHowItEnded) {
  EXPECT_EQ(desktop::default_open_command(), std::vector<std::string>{"xdg-open"});
  struct Case {
    std::vector<std::string> command;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "test \"$1\" = 'https://x.example/?a=1&b=$(id)'", "sh"}, ""},
      {{"/bin/sh", "-c", "exit 1"}, "/bin/sh exited with status 1"},
      {{"/bin/sh", "-c", "kill -TERM $$", "opener"}, "/bin/sh was ended by signal 15 (Terminated)"},
      {{"/bin/sh", "-c", "read line"}, "/bin/sh exited with status 1"},  // stdin empty
      {{"tarvix-no-such-opener"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + (c.command.size() > 2 ? c.command[2] : ""));
    desktop::LinkOpener opener(c.command);
    std::optional<Result<void>> told;
    int times = 0;
    opener.open("https://x.example/?a=1&b=$(id)", [&](const Result<void>& opened) {
      told = opened;
      ++times;
    });
    opener.wait_for_outcomes();
    ASSERT_TRUE(told);
    EXPECT_EQ(times, 1);
    if (c.error.empty())
      EXPECT_TRUE(*told) << told->error().message();
    else
      EXPECT_EQ(*told ? "(opened)" : told->error().message(), c.error);
  }
}

// xdg-open on a desktop it does not know runs the browser in the foreground
// and ends with it: the open returns at once, the outcome comes at the bound
// as a success, and the browser's own failure after it is not told.
TEST(LinkOpener, NeverWaitsForTheBrowser) {
  using namespace std::chrono_literals;
  desktop::LinkOpener opener({"/bin/sh", "-c", "sleep 1; exit 7", "sh"}, 200ms);
  std::optional<Result<void>> told;
  std::atomic<bool> told_yet = false;
  opener.open("https://x.example/", [&](const Result<void>& opened) {
    told = opened;
    told_yet = true;
  });
  EXPECT_FALSE(told_yet);  // returned before anything was known
  opener.wait_for_outcomes();
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told) << told->error().message();
}

}  // namespace
}  // namespace tarvix
