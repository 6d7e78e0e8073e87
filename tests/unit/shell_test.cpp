/*
 * Checks the shell's rules for folders, file names, drops, zoom, page recovery, the sandbox check
 * and the runtime. Most tests walk a table of cases and put the case's name in the trace, so a
 * failure says which row broke. Environment values, times and the test for a runnable program are
 * passed in as arguments, so those rules are checked without touching the real machine or waiting.
 * The exceptions are the test of regular files, which works in a temporary folder, and the runtime
 * tests, which run real tasks and timers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "shell/downloads.hpp"
#include "shell/dropped_files.hpp"
#include "shell/offline_page.hpp"
#include "shell/page_revival.hpp"
#include "shell/page_zoom.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/web_sandbox.hpp"
#include "update_support.hpp"

namespace tarvix::shell {
namespace {

using namespace std::chrono_literals;

// An absolute XDG value wins and gets the application's id appended. An unset, empty or relative
// one falls back to .config or .cache under the home. Without an absolute home there is nothing to
// fall back to, and the result is an error rather than a path relative to the working folder.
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
    // The assertion leaves the test before the next line would dereference a result that holds an
    // error.
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

// A configured folder counts when it is absolute and is neither the home nor the root. Everything
// else becomes Downloads under the home. The row with a trailing slash shows that the comparison
// with the home must not be one of plain text: "/home/u/" has to match "/home/u".
TEST(Downloads, FolderFollowsTheUsersDirsElseDownloads) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    const char* expected;
  };
  const Case cases[] = {
      {"set", "/home/u/Téléchargements", "/home/u/Téléchargements"},
      {"unset", std::nullopt, "/home/u/Downloads"},
      {"empty", "", "/home/u/Downloads"},
      {"relative", "Downloads", "/home/u/Downloads"},
      // xdg-user-dirs writes the home itself for a folder it disables.
      {"the home itself", "/home/u", "/home/u/Downloads"},
      {"the home with a slash", "/home/u/", "/home/u/Downloads"},
      {"the root", "/", "/home/u/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_folder(c.xdg, "/home/u").string(), c.expected);
  }
}

TEST(Downloads, NamesAreSafeAndBounded) {
  const std::string long_stem(300, 'a');
  // Three-byte characters make a cut at an arbitrary byte likely to split one, which would leave
  // invalid UTF-8 in the name.
  const std::string thai_stem = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE0\xB8\x81";  // THAI CHARACTER KO KAI, 3 bytes
    return s;
  }();
  struct Case {
    const char* name;
    std::string suggested;
    std::string expected;
  };
  // The part after the last slash or backslash is kept, leading dots and spaces and trailing ones
  // are stripped, and control characters become underscores. When nothing is left the name is
  // "download". A name that is too long loses bytes from its stem, not from its extension, and
  // ".tar.gz" counts as one extension of 7 bytes. In the Thai row, dividing by 3 and multiplying
  // again rounds the room down to whole characters: 200 free bytes would hold 66 of them, or 198
  // bytes. The NUL row passes its length, since the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"plain", "export.csv", "export.csv"},
      {"unicode kept", "報告書 2026.pdf", "報告書 2026.pdf"},
      {"path segments dropped", "../../.config/autostart/x.desktop", "x.desktop"},
      {"backslashes too", "..\\..\\evil.exe", "evil.exe"},
      {"absolute", "/etc/passwd", "passwd"},
      {"hidden", ".bashrc", "bashrc"},
      {"dots only", "..", "download"},
      {"leading spaces and dots", " . .profile", "profile"},
      {"trailing dots and spaces", "notes.txt. . ", "notes.txt"},
      {"control characters", std::string("a\nb\tc\x7f.txt"), "a_b_c_.txt"},
      {"a NUL", std::string("x\0y.txt", 7), "x_y.txt"},
      {"empty", "", "download"},
      {"a trailing slash", "folder/", "download"},
      {"long, extension kept", long_stem + ".pdf", std::string(k_max_name_bytes - 4, 'a') + ".pdf"},
      {"long, cut on a character", thai_stem + ".txt",
       thai_stem.substr(0, (k_max_name_bytes - 4) / 3 * 3) + ".txt"},
      {"long, compound extension", long_stem + ".tar.gz",
       std::string(k_max_name_bytes - 7, 'a') + ".tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = safe_download_name(c.suggested);
    EXPECT_EQ(name, c.expected);
    // The limit counts bytes, not characters, as Linux file systems do for a name.
    EXPECT_LE(name.size(), k_max_name_bytes);
  }
}

// The number goes before the extension, so the file keeps its type, and 0 stands for the name as
// it is. A compound extension stays whole, while other dots belong to the stem: "v1.2.3.zip"
// splits into "v1.2.3" and ".zip". A name with no extension gets the number at its end.
TEST(Downloads, TakenNamesAreNumbered) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  };
  const Case cases[] = {
      {"export.csv", 0, "export.csv"},       {"export.csv", 1, "export (1).csv"},
      {"export.csv", 12, "export (12).csv"}, {"archive.tar.gz", 2, "archive (2).tar.gz"},
      {"README", 1, "README (1)"},           {"bashrc", 3, "bashrc (3)"},
      {"v1.2.3.zip", 1, "v1.2.3 (1).zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
    EXPECT_EQ(numbered_name(c.name, c.n), c.expected);
  }
}

TEST(DroppedFiles, OnlyThisMachinesFilesOfTheUriList) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> expected;
  };
  std::string many, too_many;
  // Builds exactly as many distinct entries as the limit allows. They have to differ, because
  // repeated paths are merged and would not reach the limit.
  for (std::size_t i = 0; i < k_max_dropped_files; ++i)
    many += "file:///f" + std::to_string(i) + "\r\n";
  // One entry over the limit empties the whole result; the list is not cut down to its first
  // entries.
  too_many = many + "file:///one-more\r\n";
  const Case cases[] = {
      {"one file, CRLF", "file:///home/u/a.txt\r\n", {"/home/u/a.txt"}},
      {"several, LF, comments and blank lines",
       "# from a file manager\n\nfile:///a\n  file:///b  \nfile:///c",
       {"/a", "/b", "/c"}},
      {"escapes decoded",
       "file:///home/u/R%C3%A9sum%C3%A9%202024.txt",
       {"/home/u/R\xC3\xA9sum\xC3\xA9 2024.txt"}},
      {"an escape that is none stays", "file:///a%zz%4", {"/a%zz%4"}},
      {"localhost is this machine", "file://localhost/etc/hosts", {"/etc/hosts"}},
      {"the scheme in capitals", "FILE:///a", {"/a"}},
      {"dot segments resolved as the URL Standard does",
       "file:///home/u/../../etc/hosts",
       {"/etc/hosts"}},
      {"each once", "file:///a\nfile:///a\nfile://localhost/a", {"/a"}},
      {"another machine's", "file://server/share/x", {}},
      {"other schemes", "https://example.com/a.txt\nmailto:a@b.example\ndata:,x", {}},
      {"no URI at all", "/etc/passwd\nnot a uri\n", {}},
      {"a NUL byte", "file:///a%00b\nfile:///ok", {"/ok"}},
      {"a query or a fragment", "file:///a?b\nfile:///a#b", {}},
      {"the root alone", "file:///", {}},
      {"empty", "", {}},
      {"as many as may be", many, {}},  // checked by count below
      {"more than that: none", too_many, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paths = dropped_paths(c.list);
    // The row at the limit is recognised by its text and checked by its count, so the empty
    // expectation in its table row is not used.
    if (c.list == many) {
      EXPECT_EQ(paths.size(), k_max_dropped_files);
      continue;
    }
    std::vector<std::string> got;
    for (const auto& path : paths) got.push_back(path.string());
    EXPECT_EQ(got, c.expected);
  }
}

// Links are followed to decide what they are but handed on under their own path. A link to a
// regular file therefore stays, while a dangling one, a folder, a device, a fifo and a path that
// does not exist drop out. The order given is kept.
TEST(DroppedFiles, OnlyRegularFilesAreHandedOver) {
  test::TempDir dir;
  const auto file = dir.path() / "file.txt";
  test::write_file(file, "x");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(file, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // Opening a fifo to read normally blocks until a writer comes, and this one has no writer, so it
  // must not pass for a file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::vector<std::filesystem::path> given = {dir.path() / "folder",
                                                    file,
                                                    dir.path() / "missing",
                                                    dir.path() / "link",
                                                    dir.path() / "dangling",
                                                    dir.path() / "fifo",
                                                    "/dev/null"};
  EXPECT_EQ(regular_files(given), (std::vector<std::filesystem::path>{file, dir.path() / "link"}));
  // When each last changed, as the page's File says it.
  const struct timespec changed[2] = {{1704164645, 0}, {1704164645, 250000000}};
  // The first entry sets the access time and the second the modification time. They differ by a
  // quarter of a second, so reading the wrong one would show: 1704164645 s and 250000000 ns make
  // 1704164645250 ms.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), changed, 0), 0);
  EXPECT_EQ(modified_ms(file), 1704164645250);
  EXPECT_EQ(modified_ms(dir.path() / "missing"), std::nullopt);
}

// The time is an argument of both offer and take, so expiry is tested without sleeping.
TEST(DroppedFiles, HandedOverOnceAndOnlySoonAfterTheDrop) {
  // A fixed point an hour after the clock's epoch, so that it cannot be mistaken for a default
  // time point.
  const auto t0 = DropHandOff::Clock::time_point{} + 1h;
  const std::vector<std::filesystem::path> files = {"/a", "/b"};
  DropHandOff hand_off;
  EXPECT_FALSE(hand_off.take(t0)) << "nothing dropped yet";
  hand_off.offer(files, t0);
  EXPECT_EQ(hand_off.take(t0 + 1s), files);
  EXPECT_FALSE(hand_off.take(t0 + 2s)) << "taken once";
  hand_off.offer(files, t0);
  // A take that comes too late also discards the files. The next line goes back to an earlier time
  // on purpose: the files stay gone even though the clock says otherwise.
  EXPECT_FALSE(hand_off.take(t0 + DropHandOff::k_patience + 1ms)) << "too late";
  EXPECT_FALSE(hand_off.take(t0 + 2s)) << "and gone";
  hand_off.offer(files, t0);
  hand_off.offer({}, t0 + 1s);
  EXPECT_FALSE(hand_off.take(t0 + 2s)) << "a drop without files clears the last";
  hand_off.offer(files, t0);
  // A new drop replaces the one before it; the two lists are not joined.
  hand_off.offer({"/c"}, t0 + 1s);
  EXPECT_EQ(hand_off.take(t0 + 2s), (std::vector<std::filesystem::path>{"/c"}));
}

TEST(PageZoom, StepsAndTheFile) {
  EXPECT_DOUBLE_EQ(zoom_in(1.0), 1.1);
  EXPECT_DOUBLE_EQ(zoom_out(1.0), 0.9);
  EXPECT_DOUBLE_EQ(zoom_in(1.05), 1.1);  // off the steps: the next one
  EXPECT_DOUBLE_EQ(zoom_out(1.05), 1.0);
  EXPECT_DOUBLE_EQ(zoom_in(5.0), 5.0);
  EXPECT_DOUBLE_EQ(zoom_out(0.25), 0.25);
  // Walks up through the steps below the top. At each, one step in and one step out must lead back
  // to the same level, and the level must survive being written as text and read again. The
  // tolerance of 0.006 leaves room for two decimals, whose rounding error is at most 0.005.
  for (double level = 0.25; level < 5.0; level = zoom_in(level)) {
    SCOPED_TRACE(level);
    EXPECT_DOUBLE_EQ(zoom_out(zoom_in(level)), level);
    EXPECT_NEAR(*parse_zoom(render_zoom(level)), level, 0.006);
  }
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // A trailing newline is accepted, but other text after the number is not. "nan" and "inf" are
  // refused although common number parsers read them, and so are levels outside the range, such as
  // 0.1 and 50.
  const Case cases[] = {
      {"1.25\n", 1.25},        {"2", 2.0},
      {"", std::nullopt},      {"abc", std::nullopt},
      {"1.25x", std::nullopt}, {"0.1", std::nullopt},
      {"50", std::nullopt},    {"nan", std::nullopt},
      {"inf", std::nullopt},   {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_zoom(c.text), c.expected);
  }
}

// A page whose process ends comes back at once unless it ended soon after it
// last came back; then it waits 1, 10, 60, 60... seconds.
TEST(PageRevival, AtOnceUnlessItEndsSoonAfterComingBack) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The time the page lived since it last came back, and the wait expected before it comes back
  // again. The time is absent at the first end, when it has not come back yet.
  struct Step {
    std::optional<milliseconds> alive_for;
    milliseconds delay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The long row traces the count of quick ends: 2 s gives a wait of 1 s, 3 s then gives 10 s, and
  // 11 s is long enough to reset the count, so the next quick end starts again at 1 s. The last
  // row shows that 9999 ms still counts as soon.
  const Case cases[] = {
      {"its first end", {{std::nullopt, milliseconds(0)}}},
      {"killed every 30 s",
       {{std::nullopt, seconds(0)}, {seconds(30), seconds(0)}, {seconds(30), seconds(0)}}},
      {"ends while loading, again and again",
       {{std::nullopt, seconds(0)},
        {seconds(2), seconds(1)},
        {seconds(3), seconds(10)},
        {seconds(11), seconds(0)},
        {seconds(1), seconds(1)},
        {seconds(1), seconds(10)},
        {seconds(1), seconds(60)},
        {seconds(1), seconds(60)}}},
      {"just under soon", {{std::nullopt, seconds(0)}, {milliseconds(9999), seconds(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int quick = 0;
    for (const auto& step : c.steps) {
      // The function keeps no state between calls here: the count it returns has to be passed to
      // the next call, or the waits would not grow.
      const Revival next = next_revival(quick, step.alive_for);
      EXPECT_EQ(next.delay, step.delay);
      quick = next.quick_ends;
    }
  }
}

// The shell starts only where the web view can sandbox its pages; what is
// missing is named with the package that brings it.
TEST(WebSandbox, EveryProgramOrTheMissingOnesNamed) {
  struct Case {
    const char* name;
    std::set<std::string_view> present;
    const char* error;  // nullptr: it starts
  };
  const Case cases[] = {
      {"both there", {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"}, nullptr},
      {"no bubblewrap",
       {"/usr/bin/xdg-dbus-proxy"},
       "the web view's sandbox needs /usr/bin/bwrap (bubblewrap), which cannot be run here; "
       "install: apt install bubblewrap"},
      {"no D-Bus proxy",
       {"/usr/bin/bwrap"},
       "the web view's sandbox needs /usr/bin/xdg-dbus-proxy (xdg-dbus-proxy), which cannot be "
       "run here; install: apt install xdg-dbus-proxy"},
      {"neither",
       {},
       "the web view's sandbox needs /usr/bin/bwrap (bubblewrap) and /usr/bin/xdg-dbus-proxy "
       "(xdg-dbus-proxy), which cannot be run here; install: apt install bubblewrap "
       "xdg-dbus-proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the paths that were probed. Both must be asked about, in this order, even when the
    // first cannot be run; stopping there would leave the second out of the message and send the
    // user through two rounds of installing.
    std::vector<std::string_view> asked;
    auto checked = check_web_sandbox([&](std::string_view path) {
      asked.push_back(path);
      return c.present.contains(path);
    });
    EXPECT_EQ(asked, (std::vector<std::string_view>{"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"}));
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
  }
}

// As WebKit reports them (the domain's name, the code): each seen failing a
// page's load on this system, but the proxy's, the timeout's and the cut TLS
// stream's, which are read from GIO's own enums.
TEST(OfflinePage, TheNetworksFailuresAreToldFromTheRest) {
  // A code has a meaning only within its domain, so both decide together: 39 is a network failure
  // under g-io-error-quark and an ordinary one under soup-session-error-quark. Cancelled loads
  // form a kind of their own, since they say nothing about the network.
  struct Case {
    const char* name;
    std::string_view domain;
    int code;
    LoadFailure expected;
  };
  using enum LoadFailure;
  const Case cases[] = {
      {"connection refused", "g-io-error-quark", 39, network},
      {"network unreachable", "g-io-error-quark", 38, network},
      {"host unreachable", "g-io-error-quark", 37, network},
      {"timed out", "g-io-error-quark", 24, network},
      {"reset by the peer", "g-io-error-quark", 44, network},
      {"the proxy could not be reached", "g-io-error-quark", 40, network},
      {"name not known", "g-resolver-error-quark", 0, network},
      {"name server not answering", "g-resolver-error-quark", 1, network},
      {"closed before TLS", "g-tls-error-quark", 3, network},
      {"closed inside TLS", "g-tls-error-quark", 6, network},
      {"a certificate the shell refuses", "g-tls-error-quark", 2, other},
      {"a handshake that failed", "g-tls-error-quark", 4, other},
      {"the resolver itself failed", "g-resolver-error-quark", 2, other},
      {"permission denied", "g-io-error-quark", 14, other},
      {"cancelled by another load", "WebKitNetworkError", 302, cancelled},
      {"cancelled inside GIO", "g-io-error-quark", 19, cancelled},
      {"an unknown scheme", "WebKitNetworkError", 301, other},
      {"WebKit's own failure", "WebKitErrorDomain", 300, other},
      {"a download took the load", "WebKitPolicyError", 102, other},
      {"GIO's code in another domain", "soup-session-error-quark", 39, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_failure_of(c.domain, c.code), c.expected);
  }
}

// A commit can mean two things. The first one after a network failure is the error page itself and
// must not end the waiting; the next one is a real page and does. If the error page is cancelled
// before it commits, the following commit is already the real page. A cancelled load that comes
// after the error page has committed changes nothing.
TEST(OfflinePage, WaitsAfterTheNetworksFailureUntilAPageCommits) {
  enum class Step { refused, refused_certificate, cancelled, committed };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool waits;
  };
  using enum Step;
  const Case cases[] = {
      {"nothing happened", {}, false},
      {"refused, then its error page", {refused, committed}, true},
      {"refused before the error page commits", {refused}, true},
      {"tried again, refused again", {refused, committed, refused, committed}, true},
      {"tried again and loaded", {refused, committed, committed}, false},
      {"a certificate refused after it",
       {refused, committed, refused_certificate, committed},
       false},
      {"the error page cancelled by a page that loads", {refused, cancelled, committed}, false},
      {"a load cancelled while the error page shows", {refused, committed, cancelled}, true},
      {"a page that loaded, then a cancelled load", {committed, cancelled}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfflinePage page;
    for (Step step : c.steps) {
      switch (step) {
        case refused:
          page.failed(LoadFailure::network);
          break;
        case refused_certificate:
          // A refused certificate shows that the network answered, so this failure is not one to
          // wait out.
          page.failed(LoadFailure::other);
          break;
        case cancelled:
          page.failed(LoadFailure::cancelled);
          break;
        case committed:
          page.committed();
          break;
      }
    }
    EXPECT_EQ(page.waits_for_network(), c.waits);
  }
}

TEST(Runtime, SpawnsTimersAndCancels) {
  Runtime runtime(2);
  std::promise<void> spawned;
  runtime.spawn([&] { spawned.set_value(); });
  // The limit of 10 s turns a task that does not run into a failed check instead of an endless
  // wait.
  EXPECT_EQ(spawned.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> fired;
  auto timer = runtime.after(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  // Atomic, because the callback may run on a thread of the runtime while the test reads the
  // value.
  std::atomic<bool> cancelled_ran = false;
  auto cancelled = runtime.after(200ms, [&] { cancelled_ran = true; });
  cancelled->cancel();
  std::promise<void> later;
  // A marker for the time: it is due 200 ms after the cancelled timer would have been, so once it
  // has fired, the flag shows whether the cancellation held.
  auto after = runtime.after(400ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, ShutdownWakesSleepers) {
  Runtime runtime(2);
  std::promise<bool> slept;
  runtime.spawn([&] { slept.set_value(runtime.sleep_for(1h)); });
  // The task may or may not have begun to sleep by now. Both orders must give false: a sleep that
  // is under way is woken, and one that starts after the shutdown does not wait out its hour.
  runtime.shutdown();
  auto result = slept.get_future();
  // Checked before get(), which would block without a limit if the sleeper had not woken.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "a sleep cut short by shutdown says so";
  EXPECT_TRUE(runtime.is_shut_down());
}

}  // namespace
}  // namespace tarvix::shell
