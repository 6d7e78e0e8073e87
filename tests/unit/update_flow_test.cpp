// The update flow over the scripted backend: the task's schedule with an
// injected sleep (virtual time, so 6 hours pass at once), one attempt against
// the local HTTPS server, the install on quit and the install of a kept
// update at start with a recording restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>

#include "archive_support.hpp"
#include "fake_backend.hpp"
#include "shell/runtime.hpp"
#include "update/flow.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sets an environment variable for the life of the test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// An installed bundle ("Tarvix" holding tarvix-desktop-app and the mark that
// `cmake --install` writes) in a home of its
// own, the per-user cache there, and a signing key whose public half the
// updater trusts.
struct Fixture {
  test::TempDir dir;
  fs::path bundle = dir.path() / "Tarvix";
  fs::path executable = bundle / "tarvix-desktop-app";
  fs::path kept = dir.path() / "cache" / "com.tarvix.desktop" / "update";
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ScopedEnv temp{"TMPDIR", dir.path().string()};
  test::MinisignKey key = test::make_minisign_key(dir.path(), "update");
  test::Log log;

  Fixture() {
    fs::create_directories(bundle);
    test::write_file(executable, "old program");
    test::write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.1.0\n");
  }

  UpdaterConfig config(std::string manifest_url = "https://127.0.0.1:1/desktop/latest.json") {
    return {.manifest_url = std::move(manifest_url),
            .running = *base::Version::parse("0.1.0"),
            .settings = {.pubkey = key.pubkey_base64(),
                         .signed_version = SignedVersion::optional,
                         .request = {}}};
  }

  // A package of release 0.2.0 whose program is `content`, signed with
  // `comment`; returns the package and the signature text (Base64 of the
  // signature file).
  std::pair<std::string, std::string> signed_package(std::string_view content,
                                                     std::string_view comment,
                                                     const test::MinisignKey* signer = nullptr) {
    const std::string package = test::make_package({
        {.path = "Tarvix/", .kind = test::TarEntry::Kind::directory, .mode = 0755},
        {.path = "Tarvix/tarvix-desktop", .data = "launcher", .mode = 0755},
        {.path = "Tarvix/tarvix-desktop-app", .data = std::string(content), .mode = 0755},
        {.path = "Tarvix/tarvix-bundle", .data = "com.tarvix.desktop 0.2.0\n"},
    });
    const fs::path file = dir.path() / "package.tar.gz";
    test::write_file(file, package);
    return {package, test::base64_of(test::sign_file(signer ? *signer : key, file, comment))};
  }

  static json manifest(std::string_view version, const std::string& signature,
                       const std::string& url = "https://127.0.0.1:1/Tarvix.tar.gz") {
    return {{"version", version}, {"url", url}, {"signature", signature}};
  }

  // Runs `body` as the set-up step of an application with the updater's
  // settings and the installation managed, then ends the application.
  void run(UpdaterConfig updater, const std::function<void(shell::App&)>& body) {
    shell::Builder builder;
    builder.manage(std::make_shared<const Installation>(Installation{executable, bundle}));
    builder.facility(std::make_shared<UpdaterFacility>(
        [&updater](const shell::App&) { return std::move(updater); }));
    builder.setup([&](shell::App& app) -> Result<void> {
      body(app);
      app.exit(0);
      return {};
    });
    shell::AppInfo info;
    info.identifier = "com.tarvix.desktop";
    auto built = shell::detail::build_with_backend(builder, std::move(info),
                                                   std::make_unique<test::FakeBackend>(log));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->run(nullptr), 0);
  }

  // The package made pending as a download leaves it: in a file, with its offer.
  bool make_pending(Pending& pending, std::string_view package, const std::string& signature) {
    Offer offer{.running_version = "0.1.0",
                .version = "0.2.0",
                .notes = {},
                .pub_date = {},
                .download_url = *base::Url::parse("https://127.0.0.1:1/Tarvix.tar.gz"),
                .signature = signature,
                .target = "linux-x86_64",
                .manifest = manifest("0.2.0", signature),
                .bundle_path = bundle,
                .request = {},
                .pubkey = key.pubkey_base64(),
                .signed_version = SignedVersion::optional};
    test::write_file(dir.path() / "pending.tar.gz", package);
    auto file = PackageFile::open(dir.path() / "pending.tar.gz");
    return file && pending.set({std::move(offer), std::move(*file)});
  }
};

// Set when the task's closure is destroyed, that is, when the task has ended.
struct EndSignal {
  std::promise<void> ended;
  ~EndSignal() { ended.set_value(); }
};

// ---- the task's schedule ----

TEST(UpdateTask, WaitAfterFailuresInARow) {
  const std::pair<unsigned, seconds> table[] = {
      {0, seconds(21600)}, {1, seconds(60)},       {2, seconds(300)},
      {3, seconds(900)},   {4, seconds(3600)},     {5, seconds(21600)},
      {6, seconds(21600)}, {1000, seconds(21600)}, {~0u, seconds(21600)},
  };
  for (const auto& [failures, wait] : table) EXPECT_EQ(wait_after(failures), wait) << failures;
}

// Five seconds after start, then after each attempt the wait the schedule
// gives: failures back off from a minute to 6 hours, a failure that kept more
// of the package starts a new row, nothing new waits 6 hours, and once an
// update is ready nothing more is attempted.
TEST(UpdateTask, FiveSecondsThenBackOffAfterFailuresUntilAnUpdateIsReady) {
  Fixture f;
  std::mutex mutex;
  seconds now{0};  // virtual time: a sleep moves it on at once
  std::uint64_t partial = 0;
  std::vector<seconds> sleeps, attempts;
  struct Step {
    Result<bool> outcome;
    std::uint64_t more_kept;  // bytes the attempt adds to the partial download
  };
  const auto failed = [](std::uint64_t more_kept = 0) {
    return Step{base::fail("no route to host"), more_kept};
  };
  std::vector<Step> script = {failed(),     failed(), failed(),   failed(), failed(),
                              failed(1000), failed(), {false, 0}, {true, 0}};
  std::promise<const shell::App*> ready;
  auto end = std::make_shared<EndSignal>();
  auto ended = end->ended.get_future();

  testing::internal::CaptureStderr();
  f.run(f.config(), [&](shell::App& app) {
    start(app, [&](const shell::App& with) { ready.set_value(&with); },
          {.sleep =
               [&, end = std::move(end)](seconds duration) {
                 std::lock_guard lock(mutex);
                 sleeps.push_back(duration);
                 now += duration;
                 return true;
               },
           .attempt = [&](const shell::App&) -> Result<bool> {
             std::lock_guard lock(mutex);
             attempts.push_back(now);
             auto step = script.front();
             script.erase(script.begin());
             partial += step.more_kept;
             return step.outcome;
           },
           .partial_bytes = [&](const shell::App&) -> std::uint64_t {
             std::lock_guard lock(mutex);
             return partial;
           }});
    EXPECT_NE(app.try_state<Pending>(), nullptr) << "an empty Pending from the start";
    // The task runs on a worker; the loop waits here until it is ready.
    EXPECT_NE(ready.get_future().get(), nullptr);
  });
  ended.wait();
  std::string seven_lines;
  for (int i = 0; i < 7; ++i) seven_lines += "update check failed: no route to host\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), seven_lines);
  EXPECT_EQ(sleeps, (std::vector<seconds>{seconds(5), seconds(60), seconds(300), seconds(900),
                                          seconds(3600), seconds(21600), seconds(60), seconds(300),
                                          seconds(21600)}));
  EXPECT_EQ(attempts, (std::vector<seconds>{seconds(5), seconds(65), seconds(365), seconds(1265),
                                            seconds(4865), seconds(26465), seconds(26525),
                                            seconds(26825), seconds(48425)}))
      << "nothing after the update is ready";
}

// The real sleep, the runtime's: an exit wakes it and the task ends without
// an attempt, 5 seconds or not.
TEST(UpdateTask, AnExitEndsTheSleepingTask) {
  Fixture f;
  std::atomic<int> attempts = 0;
  auto end = std::make_shared<EndSignal>();
  auto ended = end->ended.get_future();
  f.run(f.config(), [&](shell::App& app) {
    start(app, [](const shell::App&) { ADD_FAILURE() << "nothing is ready"; },
          {.sleep = {},
           .attempt = [&, end = std::move(end)](const shell::App&) -> Result<bool> {
             ++attempts;
             return false;
           },
           .partial_bytes = {}});
  });
  ended.wait();
  EXPECT_EQ(attempts, 0);
}

TEST(UpdateTask, AStoppedSleepEndsTheTask) {
  struct Case {
    const char* name;
    int sleeps_before_stop;
    int expected_attempts;
  };
  const Case cases[] = {{"during the first wait", 0, 0}, {"during the interval", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> sleeps = 0, attempts = 0;
    auto end = std::make_shared<EndSignal>();
    auto ended = end->ended.get_future();
    f.run(f.config(), [&](shell::App& app) {
      start(
          app, nullptr,
          {.sleep = [&, end = std::move(end)](seconds) { return sleeps++ < c.sleeps_before_stop; },
           .attempt = [&](const shell::App&) -> Result<bool> {
             ++attempts;
             return false;
           },
           .partial_bytes = {}});
    });
    ended.wait();
    EXPECT_EQ(attempts, c.expected_attempts);
  }
}

// ---- one attempt ----

// A download host: the package on one server, the manifest naming it on a
// second (a server's port is known only once it runs).
struct DownloadHost {
  std::unique_ptr<test::HttpsServer> packages;
  std::unique_ptr<test::HttpsServer> manifests;

  // `package_route` adds to the package's route (tests/support/https_server.py).
  DownloadHost(Fixture& f, std::string_view version, const std::string& package,
               const std::string& signature, const json& package_route = json::object()) {
    test::write_file(f.dir.path() / "served.tar.gz", package);
    json route = {{"status", 200}, {"body_file", f.dir.path() / "served.tar.gz"}};
    route.update(package_route);
    packages = std::make_unique<test::HttpsServer>(json{{"/Tarvix.tar.gz", route}});
    const json manifest = Fixture::manifest(version, signature, packages->url("/Tarvix.tar.gz"));
    manifests = std::make_unique<test::HttpsServer>(
        json{{"/desktop/latest.json", {{"status", 200}, {"body", manifest.dump()}}}});
  }
  // Each server has a certificate of its own: the client trusts both.
  UpdaterConfig config(Fixture& f) const {
    const fs::path roots = f.dir.path() / "roots.pem";
    test::write_file(
        roots, test::read_file(manifests->cert_file()) + test::read_file(packages->cert_file()));
    auto config = f.config(manifests->url("/desktop/latest.json"));
    config.settings.request.ca_file = roots.string();
    return config;
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// A verified update is kept for the next start and pending for this run; a
// cache folder that cannot be written loses only the next start's copy.
TEST(CheckAndDownload, KeepsTheUpdateAndMakesItPending) {
  struct Case {
    const char* name;
    bool cache_blocked;
    std::string expected_stderr;
    std::vector<std::string> expected_kept;
  };
  const Case cases[] = {
      {"cache writable", false, "", {"package.bin", "release.json"}},
      {"cache blocked by a file",
       true,
       "could not keep the update for the next start: Not a directory\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto [package, signature] = f.signed_package("new program", "version:0.2.0");
    DownloadHost host(f, "0.2.0", package, signature);
    ASSERT_TRUE(host.manifests->started() && host.packages->started());
    if (c.cache_blocked) {
      fs::create_directories(f.kept.parent_path().parent_path());
      test::write_file(f.kept.parent_path(), "a file where the folder goes");
    }
    testing::internal::CaptureStderr();
    f.run(host.config(f), [&](shell::App& app) {
      app.manage(std::make_shared<Pending>());
      const auto outcome = check_and_download(app);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_TRUE(*outcome);
      auto pending = app.state<Pending>().take();
      ASSERT_TRUE(pending);
      EXPECT_EQ(pending->offer.version, "0.2.0");
      EXPECT_EQ(pending->offer.bundle_path, f.bundle) << "the bundle found at start";
      EXPECT_EQ(test::read_fd(pending->package.fd()), package);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
    EXPECT_EQ(names_in(f.kept), c.expected_kept);
    if (!c.cache_blocked) {
      EXPECT_EQ(test::read_file(f.kept / "package.bin"), package);
    }
  }
}

// A cache folder with no room for the package: the attempt fails with the
// system's words, the next comes a minute later, and once space has been
// freed (here during that wait) it continues the bytes kept and the update is
// ready, without a restart. Runs in a mount namespace of its own on a tmpfs
// of 1 MiB (see AFullCacheFolderThenSpaceFreed), so nothing else fills up.
TEST(FullCacheFolder, TheNextAttemptContinuesOnceSpaceIsFreed) {
  const char* small = std::getenv("TARVIX_SMALL_CACHE");
  if (small == nullptr) GTEST_SKIP() << "run by CheckAndDownload.AFullCacheFolderThenSpaceFreed";
  Fixture f;
  const ScopedEnv cache("XDG_CACHE_HOME", small);
  const fs::path kept = fs::path(small) / "com.tarvix.desktop" / "update";
  const fs::path filler = fs::path(small) / "filler";
  // 600 KB that gzip cannot shrink; 384 KiB of the 1 MiB left free.
  std::mt19937 random(7);
  std::string program(600 * 1000, '\0');
  for (auto& c : program) c = static_cast<char>(random());
  const auto [package, signature] = f.signed_package(program, "version:0.2.0");
  DownloadHost host(f, "0.2.0", package, signature,
                    {{"ranges", "honour"}, {"headers", {{"ETag", "\"p1\""}}}});
  ASSERT_TRUE(host.manifests->started() && host.packages->started());
  test::write_file(filler, std::string(640 * 1024, 'f'));

  std::mutex mutex;
  std::vector<seconds> sleeps;
  std::promise<void> ready;
  auto end = std::make_shared<EndSignal>();
  auto ended = end->ended.get_future();
  testing::internal::CaptureStderr();
  f.run(host.config(f), [&](shell::App& app) {
    start(app, [&](const shell::App&) { ready.set_value(); },
          {.sleep =
               [&, end = std::move(end)](seconds duration) {
                 std::lock_guard lock(mutex);
                 sleeps.push_back(duration);
                 if (sleeps.size() == 2) fs::remove(filler);
                 return true;
               },
           .attempt = {},
           .partial_bytes = {}});
    ready.get_future().wait();
    auto pending = app.state<Pending>().take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(test::read_fd(pending->package.fd()), package);
  });
  ended.wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "update check failed: No space left on device\n");
  EXPECT_EQ(sleeps, (std::vector<seconds>{seconds(5), seconds(60)}));
  const auto requests = host.packages->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string range = requests[1]["headers"].value("Range", "");
  EXPECT_TRUE(range.starts_with("bytes=") && range != "bytes=0-") << "continued: " << range;
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"package.bin", "release.json"}));
  EXPECT_EQ(test::read_file(kept / "package.bin"), package);
}

TEST(CheckAndDownload, AFullCacheFolderThenSpaceFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a mount namespace needs root";
  const test::TempDir small;
  const ScopedEnv where("TARVIX_SMALL_CACHE", small.path().string());
  const std::string self = fs::read_symlink("/proc/self/exe");
  const auto inner =
      test::run_capture({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs -o size=1m tarvix-small-cache \"$0\" && exec \"$1\" "
                         "--gtest_filter=FullCacheFolder.TheNextAttemptContinuesOnceSpaceIsFreed",
                         small.path().string(), self});
  EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test."), std::string::npos) << inner.out << inner.err;
}

TEST(CheckAndDownload, NoNewerReleaseFailuresAndABrokenLock) {
  struct Case {
    const char* name;
    std::string_view served_version;
    bool signed_by_another_key;
    bool break_lock;
    std::string expected;  // "true", "false" or the error text
  };
  const Case cases[] = {
      {"same version", "0.1.0", false, false, "false"},
      {"another key", "0.2.0", true, false,
       "The signature was created with a different key than the one provided"},
      {"broken lock", "0.2.0", false, true, "pending update lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.dir.path() / "other");
    const auto other = test::make_minisign_key(f.dir.path() / "other", "other");
    auto [package, signature] = f.signed_package("new program", "version:0.2.0",
                                                 c.signed_by_another_key ? &other : nullptr);
    DownloadHost host(f, c.served_version, package, signature);
    f.run(host.config(f), [&](shell::App& app) {
      auto pending = std::make_shared<Pending>();
      if (c.break_lock) {
        EXPECT_THROW(pending->with_slot([](auto&) { throw std::runtime_error("holder failed"); }),
                     std::runtime_error);
      }
      app.manage(pending);
      const auto outcome = check_and_download(app);
      EXPECT_EQ(outcome ? (*outcome ? "true" : "false") : outcome.error().message(), c.expected);
    });
    // Kept only once proven; a broken lock does not undo the save.
    const std::vector<std::string> kept =
        c.break_lock ? std::vector<std::string>{"package.bin", "release.json"}
                     : std::vector<std::string>{};
    EXPECT_EQ(names_in(f.kept), kept);
  }
}

// ---- installs ----

TEST(InstallPending, InstallsWhatIsPendingWithoutRestarting) {
  struct Case {
    const char* name;
    bool pending;
    bool tampered;
    std::string expected_stderr;
    std::string expected_program;
  };
  const Case cases[] = {
      {"nothing pending", false, false, "", "old program"},
      {"pending", true, false, "", "new program"},
      {"pending bytes changed", true, true,
       "could not install the update: The signature verification failed\n", "old program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto [package, signature] = f.signed_package("new program", "timestamp:1");
    // The kept copy, which the install deletes first whatever happens.
    ASSERT_TRUE(save(f.kept, Fixture::manifest("0.2.0", signature), bytes(package)));
    testing::internal::CaptureStderr();
    f.run(f.config(), [&](shell::App& app) {
      auto pending = std::make_shared<Pending>();
      if (c.pending) {
        if (c.tampered) package.back() ^= 1;
        ASSERT_TRUE(f.make_pending(*pending, package, signature));
      }
      app.manage(pending);
      install_pending(app);
      EXPECT_FALSE(pending->take()) << "taken";
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
    EXPECT_EQ(test::read_file(f.executable), c.expected_program);
    EXPECT_EQ(fs::exists(f.kept), !c.pending);
  }
}

TEST(InstallWaiting, InstallsAKeptUpdateAndRestartsIntoTheNewProgram) {
  struct Case {
    const char* name;
    std::string version;  // of the kept manifest; empty: nothing kept
    std::string trusted_comment;
    std::string expected_stderr;
    bool expected_restart;
  };
  const std::string missing =
      "could not install the kept update: The update signature does not specify the version it "
      "was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this "
      "release, or disable `requireSignedVersion`.\n";
  const Case cases[] = {
      {"nothing kept", "", "", "", false},
      {"newer, signed version", "0.2.0", "timestamp:1\tfile:p\tversion:0.2.0", "", true},
      {"newer, version not signed", "0.2.0", "timestamp:1\tfile:p", missing, false},
      {"signed for another version", "0.2.0", "version:0.3.0",
       "could not install the kept update: The update was signed for version 0.3.0 but the "
       "update endpoint announced version 0.2.0. The endpoint response may have been tampered "
       "with to force installing a different release.\n",
       false},
      {"the running version", "0.1.0", "version:0.1.0", "", false},
      {"an older version", "0.0.9", "version:0.0.9", "", false},
      {"not a version", "zero", "version:zero",
       "could not read the kept update: unexpected character in major number: \"zero\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.version.empty()) {
      const auto [package, signature] = f.signed_package("new program", c.trusted_comment);
      ASSERT_TRUE(save(f.kept, Fixture::manifest(c.version, signature), bytes(package)));
    }
    std::vector<fs::path> restarts;
    testing::internal::CaptureStderr();
    f.run(f.config(), [&](shell::App& app) {
      install_waiting(app, [&](const fs::path& executable) {
        restarts.push_back(executable);
        EXPECT_EQ(test::read_file(executable), "new program") << "started once in place";
      });
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
    EXPECT_EQ(restarts,
              c.expected_restart ? std::vector<fs::path>{f.executable} : std::vector<fs::path>{});
    EXPECT_EQ(test::read_file(f.executable), c.expected_restart ? "new program" : "old program");
    EXPECT_FALSE(fs::exists(f.kept)) << "one chance";
  }
}

// ---- only an installed bundle is replaced ----

// A program outside an installed bundle (a build folder) with a newer release
// on the host: nothing is downloaded, kept or installed, and one line says why.
TEST(InstalledBundle, ElsewhereNothingIsKeptOrInstalledAndTheReasonComesOnce) {
  Fixture f;
  fs::remove(f.bundle / "tarvix-bundle");
  const auto [package, signature] = f.signed_package("new program", "version:0.2.0");
  DownloadHost host(f, "0.2.0", package, signature);
  ASSERT_TRUE(host.manifests->started() && host.packages->started());
  const std::string why = f.bundle.string() +
                          " is not an installed Tarvix bundle (no tarvix-bundle file, which "
                          "`cmake --install` writes)";
  testing::internal::CaptureStderr();
  f.run(host.config(f), [&](shell::App& app) {
    app.manage(std::make_shared<Pending>());
    app.manage(std::make_shared<NotABundleSaid>());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto outcome = check_and_download(app);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_FALSE(*outcome);
    }
    EXPECT_FALSE(app.state<Pending>().take());
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "update 0.2.0 not kept: " + why + "\n");
  EXPECT_FALSE(fs::exists(f.kept));

  // A kept update (an installed copy's, sharing the cache) is left alone at
  // start, and a pending one is not installed on quit.
  ASSERT_TRUE(save(f.kept, Fixture::manifest("0.2.0", signature), bytes(package)));
  std::vector<fs::path> restarts;
  testing::internal::CaptureStderr();
  f.run(f.config(), [&](shell::App& app) {
    install_waiting(app, [&](const fs::path& executable) { restarts.push_back(executable); });
    EXPECT_TRUE(fs::exists(f.kept / "release.json")) << "left for the installed copy";
    auto pending = std::make_shared<Pending>();
    ASSERT_TRUE(f.make_pending(*pending, package, signature));
    app.manage(pending);
    install_pending(app);
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not install the update: " + why + "\n");
  EXPECT_TRUE(restarts.empty());
  EXPECT_EQ(test::read_file(f.executable), "old program");
}

}  // namespace
}  // namespace tarvix::update
