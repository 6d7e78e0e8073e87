// The single-instance hand-off: the socket path and the message by table, and
// the client, the claim and the listener over real sockets in a temporary
// folder, the listener inside an application on the scripted backend.
#include "desktop/single_instance.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "fake_backend.hpp"
#include "update_support.hpp"

namespace tarvix::desktop {
namespace {

namespace sys = base::sys;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The expected diagnostics spell this number out as "(uid 65534)", so they have to change with it.
// It is used as a group id as well.
constexpr uid_t k_nobody = 65534;
constexpr auto k_patience = 20s;  // only ever waited out when something is broken

// Giving a file to another user or becoming one takes root, so the cases that need it are skipped
// otherwise.
bool is_root() { return ::geteuid() == 0; }

// The diagnostics written while it lives, as "debug: ..." and "error: ...".
class Diagnostics {
 public:
  // Installing a receiver hands back the one before it, which is kept for the destructor. The
  // lambda holds this object's address and may be called from the listener's thread, hence the
  // lock.
  Diagnostics() {
    m_previous = base::log::set_receiver([this](base::log::Level level, std::string_view text) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back((level == base::log::Level::debug ? "debug: " : "error: ") +
                        std::string(text));
    });
  }
  // The destructor's body runs before the members are destroyed, so the lambda is replaced while
  // the mutex and the lines it uses still exist.
  ~Diagnostics() { base::log::set_receiver(std::move(m_previous)); }
  // Empties the list as it reads it, so a second call returns only what was logged since the
  // first.
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  base::log::Receiver m_previous;
};

// What the program's handler was given, and whether it ran on the main thread.
class Launches {
 public:
  // The returned handler points back to this object, so a test has to declare its Launches before
  // the facility that holds the handler.
  SecondLaunchHandler handler() {
    return [this](const shell::App& app, const std::vector<std::string>& arguments,
                  const std::string& working_directory) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back({working_directory, arguments});
      // Once set, this stays set: a single call on the main thread is enough to fail the check at
      // the end.
      if (app.is_main_thread()) m_on_main = true;
      m_changed.notify_all();
    };
  }
  // Counts the launches since the object was made, not since the last call, so a test passes a
  // running total (1, 2, 3...). A launch that arrived before the wait counts too. Returns false
  // when the patience runs out.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, k_patience, [&] { return m_seen.size() >= count; });
  }
  std::vector<SecondLaunch> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  bool any_on_main() {
    std::lock_guard lock(m_mutex);
    return m_on_main;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<SecondLaunch> m_seen;
  bool m_on_main = false;
};

// The identifier has to match the one run_with_listener gives the application, or the tests would
// look for the socket at a different path from the facility's.
std::string socket_in(const test::TempDir& dir) {
  return instance_socket_path("com.tarvix.desktop", {.xdg_runtime_dir = dir.path().string()});
}

// The span borrows the text, so a temporary string may be passed only within the call that uses
// the span. Messages with zeros need the "s" suffix, because a plain literal would end at its
// first zero.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An empty Fd comes back only when no socket could be made. After a failed connect the failure is
// recorded and the unconnected socket is still returned, so the caller's next step is likely to
// fail as well.
sys::Fd connected_to(const std::string& path) {
  auto socket = sys::unix_stream_socket();
  EXPECT_TRUE(socket);
  if (!socket) return {};
  auto connected = sys::connect_unix(socket->get(), path);
  EXPECT_TRUE(connected) << connected.error().message();
  return std::move(*socket);
}

// A socket file with nobody listening: what a copy that crashed leaves.
void leave_stale_socket(const std::string& path) {
  // Binding creates the file, and closing the socket at the end of this function does not remove
  // it. As listen is never called, a later connect to the path is refused.
  auto socket = sys::unix_stream_socket();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(sys::bind_unix(socket->get(), path));
}

// The application with the facility alone, over the scripted backend.
// `client` runs on a thread of its own once the application is set up; the
// application exits when it returns. The exit code of the run.
int run_with_listener(const std::shared_ptr<SingleInstance>& facility,
                      const std::function<void()>& client) {
  test::Log log;
  std::thread client_thread;
  shell::Builder builder;
  builder.facility(facility).setup([&](shell::App& app) -> Result<void> {
    // Takes client by reference, which holds because the thread is joined before this function
    // returns, and app by copy, so that the thread does not rely on the reference passed to setup.
    client_thread = std::thread([&client, app] {
      client();
      // This is what lets run return below, so whatever a test needs from the running listener has
      // to be waited for inside its client.
      app.exit(0);
    });
    return {};
  });
  shell::AppInfo info;
  info.identifier = "com.tarvix.desktop";
  info.arguments = {"tarvix-desktop"};
  auto built = shell::detail::build_with_backend(builder, std::move(info),
                                                 std::make_unique<test::FakeBackend>(log));
  // Nothing here exits with -1, so a caller's check for exit code 0 fails too.
  if (!built) {
    ADD_FAILURE() << built.error().message();
    return -1;
  }
  int code = built->run(nullptr);
  // Destroying a std::thread that is still joinable ends the program, so the join has to come
  // before the return.
  client_thread.join();
  return code;
}

// ---- pure rules

TEST(SingleInstance, SocketPath) {
  struct Case {
    const char* name;
    const char* identifier;
    std::optional<std::string> xdg_runtime_dir;
    const char* expected;
  };
  // Each dot and each dash becomes one underscore and runs are not merged, so "desk--top" gives
  // "desk__top". An empty or relative runtime directory is treated like an unset one and leads to
  // /tmp.
  const Case cases[] = {
      {"runtime directory", "com.tarvix.desktop", "/run/user/1000",
       "/run/user/1000/com_tarvix_desktop_si.sock"},
      {"with a final slash", "com.tarvix.desktop", "/run/user/1000/",
       "/run/user/1000/com_tarvix_desktop_si.sock"},
      {"unset: the shared folder", "com.tarvix.desktop", std::nullopt,
       "/tmp/com_tarvix_desktop_si.sock"},
      {"empty", "com.tarvix.desktop", "", "/tmp/com_tarvix_desktop_si.sock"},
      {"relative: ignored", "com.tarvix.desktop", "run/user/1000",
       "/tmp/com_tarvix_desktop_si.sock"},
      {"dots and dashes", "com.tar-vix.desk--top", "/r", "/r/com_tar_vix_desk__top_si.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instance_socket_path(c.identifier, {.xdg_runtime_dir = c.xdg_runtime_dir}),
              c.expected);
  }
}

TEST(SingleInstance, ComposeMessage) {
  struct Case {
    const char* name;
    std::string working_directory;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The directory is followed by two zeros, and single zeros stand between arguments with none
  // after the last, so {"tarvix-desktop", "", ""} ends in two zeros. Broken UTF-8 is replaced and
  // not refused: the cut-off "\xC3" becomes one U+FFFD, while the encoded surrogate "\xED\xA0\x80"
  // becomes three, one for each byte.
  const Case cases[] = {
      {"directory and arguments",
       "/home/someone",
       {"tarvix-desktop", "--autostart"},
       "/home/someone\0\0tarvix-desktop\0--autostart"s},
      {"program path only",
       "/Users/someone",
       {"/Applications/Tarvix.app/Contents/MacOS/Tarvix"},
       "/Users/someone\0\0/Applications/Tarvix.app/Contents/MacOS/Tarvix"s},
      {"directory unknown", "", {"tarvix-desktop"}, "\0\0tarvix-desktop"s},
      {"empty arguments", "/", {"tarvix-desktop", "", ""}, "/\0\0tarvix-desktop\0\0"s},
      {"no arguments", "/", {}, "/\0\0"s},
      {"UTF-8 kept", "/ホーム", {"tarvix-desktop", "€"}, "/ホーム\0\0tarvix-desktop\0€"s},
      {"invalid UTF-8 replaced",
       "/h\xFF",
       {"a\xC3", "\xED\xA0\x80"},
       "/h" + fffd + "\0\0a"s + fffd + "\0"s + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_message(c.working_directory, c.arguments), c.expected);
  }
}

TEST(SingleInstance, SplitMessage) {
  struct Case {
    const char* name;
    std::string message;
    SecondLaunch expected;
  };
  // The first pair of zeros splits and later ones are ordinary argument boundaries. In the row of
  // four zeros, two are the separator and the other two divide three empty arguments. Text without
  // a separator is not taken as arguments: both parts come out empty. The argument list is never
  // empty, as nothing after the separator still reads as one empty argument.
  const Case cases[] = {
      {"separator",
       "/home/someone\0\0tarvix-desktop\0--autostart"s,
       {"/home/someone", {"tarvix-desktop", "--autostart"}}},
      {"program path only",
       "/Users/someone\0\0/Applications/Tarvix"s,
       {"/Users/someone", {"/Applications/Tarvix"}}},
      {"no separator: both empty", "tarvix-desktop\0--autostart"s, {"", {""}}},
      {"empty message", "", {"", {""}}},
      {"separator only", "\0\0"s, {"", {""}}},
      {"directory unknown", "\0\0tarvix-desktop"s, {"", {"tarvix-desktop"}}},
      {"empty last argument", "/\0\0tarvix-desktop\0"s, {"/", {"tarvix-desktop", ""}}},
      {"neighbouring zeros", "/\0\0a\0\0b"s, {"/", {"a", "", "b"}}},
      {"first pair splits", "/\0\0\0a"s, {"/", {"", "a"}}},
      {"only zeros", "\0\0\0\0"s, {"", {"", "", ""}}},
      {"UTF-8", "/ホーム\0\0€"s, {"/ホーム", {"€"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = split_message(c.message);
    ASSERT_TRUE(launch) << launch.error().message();
    EXPECT_EQ(launch->working_directory, c.expected.working_directory);
    EXPECT_EQ(launch->arguments, c.expected.arguments);
  }
  // Splitting refuses what composing would have repaired. The rows hold a byte that UTF-8 never
  // uses, a lead byte without its continuation, an encoded surrogate, an overlong form and a code
  // point above U+10FFFF.
  for (const std::string& invalid : {"/\0\0\xFF"s, "\xC3\0\0a"s, "/\0\0\xED\xA0\x80"s,
                                     "\xC0\xAF\0\0a"s, "/\0\0a\xF4\x90\x80\x80"s}) {
    auto launch = split_message(invalid);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message(), "the message is not valid UTF-8");
  }
  // What a client composes, a server splits back.
  const std::vector<std::string> arguments = {"tarvix-desktop", "", "com.tarvix.desktop://x#a b"};
  // The empty argument in the middle puts two zeros side by side after the real separator, which
  // must not be taken for a second one.
  EXPECT_EQ(split_message(compose_message("/home/x", arguments)),
            (SecondLaunch{"/home/x", arguments}));
}

// ---- start-up over real sockets

// What a launch does with each state of the path, and what it leaves there.
TEST(SingleInstance, FindActivationToken) {
  using namespace std::string_literals;
  // Exactly at the limit, so this token is accepted, and with one more byte it is ignored rather
  // than cut.
  const std::string long_token(k_max_activation_token_bytes, 'a');
  // The environment is a run of NAME=value entries divided by zeros. A usable XDG_ACTIVATION_TOKEN
  // wins over DESKTOP_STARTUP_ID wherever the two stand, and a name has to match from the start of
  // its entry, so the "MY_" row finds nothing. Spaces, newlines and bytes outside ASCII make a
  // token unusable.
  const struct {
    std::string environment;
    std::optional<std::string> token;
  } cases[] = {
      {""s, std::nullopt},
      {"HOME=/h\0PATH=/bin\0"s, std::nullopt},
      {"HOME=/h\0XDG_ACTIVATION_TOKEN=wl-1\0"s, "wl-1"},
      {"DESKTOP_STARTUP_ID=x11-1_TIME42\0"s, "x11-1_TIME42"},
      {"DESKTOP_STARTUP_ID=x\0XDG_ACTIVATION_TOKEN=wl\0"s, "wl"},  // Wayland's first
      {"XDG_ACTIVATION_TOKEN=last"s, "last"},                      // no final zero
      {"XDG_ACTIVATION_TOKEN=a\0XDG_ACTIVATION_TOKEN=b\0"s, "a"},  // the first counts
      {"MY_XDG_ACTIVATION_TOKEN=no\0"s, std::nullopt},
      {"XDG_ACTIVATION_TOKEN=\0DESKTOP_STARTUP_ID=id\0"s, "id"},  // empty: none
      {"XDG_ACTIVATION_TOKEN=" + long_token + "\0"s, long_token},
      {"XDG_ACTIVATION_TOKEN=" + long_token + "b\0"s, std::nullopt},  // too long
      {"XDG_ACTIVATION_TOKEN=a b\0"s, std::nullopt},
      {"XDG_ACTIVATION_TOKEN=a\nb\0"s, std::nullopt},
      {"XDG_ACTIVATION_TOKEN=\xc3\xa9\0"s, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_activation_token(c.environment), c.token) << c.environment;
}

TEST(SingleInstance, HandOffOrClaimByStateOfThePath) {
  const std::string message = compose_message("/home/someone", std::vector<std::string>{"t", "a"});
  struct Case {
    const char* name;
    bool needs_root;
    // Puts something at the path; what it returns lives for the case.
    std::function<sys::Fd(const std::string& path)> prepare;
    HandOff expected;
    std::vector<std::string> diagnostics;
  };
  const Case cases[] = {
      {"nothing there",
       false,
       [](const std::string&) { return sys::Fd(); },
       HandOff::became_running_copy,
       {}},
      {"left by a copy that is gone",
       false,
       [](const std::string& path) {
         leave_stale_socket(path);
         return sys::Fd();
       },
       HandOff::became_running_copy,
       {}},
      {"a running copy",
       false,
       [](const std::string& path) {
         auto listening = sys::unix_stream_socket();
         // Once it listens, the kernel completes connections and queues them with their data, so
         // the hand-off below can connect and send although nobody accepts until afterwards.
         EXPECT_TRUE(listening && sys::bind_unix(listening->get(), path) &&
                     sys::listen(listening->get(), 4));
         return std::move(*listening);
       },
       HandOff::notified_running_copy,
       {}},
      {"a regular file",
       false,
       [](const std::string& path) {
         test::write_file(path, "mine");
         return sys::Fd();
       },
       HandOff::running_alongside,
       {"debug: single_instance failed to notify - launching normally: "
        "the socket path is not a socket"}},
      {"another user's socket",
       true,
       [](const std::string& path) {
         leave_stale_socket(path);
         EXPECT_EQ(::chown(path.c_str(), k_nobody, k_nobody), 0);
         return sys::Fd();
       },
       HandOff::running_alongside,
       {"debug: single_instance failed to notify - launching normally: "
        "the socket path belongs to another user (uid 65534)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this row alone, where GTEST_SKIP would give up the rest of the table.
    if (c.needs_root && !is_root()) {
      std::printf("skipped \"%s\": needs root to make another user's file\n", c.name);
      continue;
    }
    Diagnostics diagnostics;
    test::TempDir dir;
    const std::string path = socket_in(dir);
    // Has to stay in scope for the whole case: for the running copy it is the listening socket,
    // and closing it early would turn the row into a stale file.
    sys::Fd held = c.prepare(path);
    // An error when nothing is at the path yet. It is dereferenced only for running_alongside,
    // whose rows all put a file there first.
    auto before = sys::lstat(path);

    StartUp start = hand_off_or_claim(path, message);
    EXPECT_EQ(start.hand_off, c.expected);
    EXPECT_EQ(diagnostics.take(), c.diagnostics);
    auto after = sys::lstat(path);
    ASSERT_TRUE(after) << "there is a file at the path";
    switch (c.expected) {
      case HandOff::became_running_copy: {
        ASSERT_TRUE(start.socket);
        EXPECT_TRUE(S_ISSOCK(after->st_mode));
        EXPECT_EQ(after->st_uid, ::getuid());
        EXPECT_EQ(after->st_mode & 077, 0u) << "usable by its owner only";
        // Called for its check alone: connecting succeeds only if the claimed socket is already
        // listening.
        connected_to(path);  // listening
        start.socket->release();
        EXPECT_FALSE(std::filesystem::exists(path)) << "released: the file is gone";
        break;
      }
      case HandOff::notified_running_copy: {
        EXPECT_FALSE(start.socket);
        auto connection = sys::accept(held.get());
        ASSERT_TRUE(connection);
        // The message is 18 bytes: 13 for the directory, 2 for the separator and 3 for "t", a zero
        // and "a". The client has finished sending by now, so one read gets it all.
        std::string received(64, '\0');
        auto n =
            sys::read(connection->get(),
                      std::span(reinterpret_cast<std::uint8_t*>(received.data()), received.size()));
        ASSERT_TRUE(n);
        received.resize(*n);
        EXPECT_EQ(received, message);
        break;
      }
      case HandOff::running_alongside:
        EXPECT_FALSE(start.socket);
        // The same inode means the file was not deleted and made anew.
        EXPECT_EQ(after->st_ino, before->st_ino) << "left as it was";
        EXPECT_EQ(after->st_uid, before->st_uid);
        break;
    }
  }
}

TEST(SingleInstance, AClaimThatCannotBindRunsAlongside) {
  Diagnostics diagnostics;
  test::TempDir dir;
  // The folder "gone" is never created. A missing file alone just leads to a claim, so the failure
  // shows up only when the claim tries to bind, and it is logged as an error where a failed
  // notification is a debug line.
  const std::string path = (dir.path() / "gone" / "com_tarvix_desktop_si.sock").string();
  StartUp start = hand_off_or_claim(path, "/\0\0t"s);
  EXPECT_EQ(start.hand_off, HandOff::running_alongside);
  EXPECT_FALSE(start.socket);
  EXPECT_EQ(diagnostics.take(),
            std::vector<std::string>{"error: single_instance failed to listen to other processes - "
                                     "launching normally: No such file or directory"});
}

// A listener of another user behind a file of ours (the path changed hands
// after it was looked at): the client sends nothing to it.
TEST(SingleInstance, TheClientSendsNothingToAnotherUsersListener) {
  if (!is_root()) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir dir;
  // The stranger has to create its socket file in here after it has become another user.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string path = socket_in(dir);
  // Tells the parent when the child is listening. Without it the chown below could run before the
  // file exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // System calls only: the parent has other threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array, which was zeroed above, so the path keeps its final zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = -1;
    // The groups and the group id go first, because a process that has given up uid 0 may no
    // longer change them. The chain stops at the first failure, which the parent then sees as a 0
    // byte.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(k_nobody, k_nobody, k_nobody) == 0 &&
              ::setresuid(k_nobody, k_nobody, k_nobody) == 0 &&
              (fd = ::socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd, 4) == 0;
    char byte = ok ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent's copy of the write end is closed by now, so if the child dies before writing, the
  // read returns 0 instead of blocking.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 1) << "the stranger listens";
  // The file is now ours while the process behind it is still the stranger's, so looking at the
  // file's owner alone would find nothing wrong. Only the identity of the connected peer can tell.
  ASSERT_EQ(::chown(path.c_str(), ::getuid(), ::getgid()), 0);

  Diagnostics diagnostics;
  auto notified = notify_running_instance(path, "/\0\0t"s);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  // The stranger is killed and reaped before this line, because a failed ASSERT returns at once
  // and would leave it paused.
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().message(), "the running copy belongs to another user (uid 65534)");
  EXPECT_FALSE(is_unclaimed(notified.error())) << "so the file is not deleted";
}

// ---- the listener in the application

TEST(SingleInstance, ALaterLaunchIsHandedOverAndTheFileGoesAtExit) {
  Diagnostics diagnostics;
  Launches launches;
  test::TempDir dir;
  // The facility gets the temporary folder in place of the real runtime directory, so the test
  // cannot meet a copy that is really running.
  auto facility = std::make_shared<SingleInstance>(
      launches.handler(), SocketEnvironment{.xdg_runtime_dir = dir.path().string()});
  const std::string path = socket_in(dir);
  const std::vector<std::string> arguments = {"tarvix-desktop",
                                              "com.tarvix.desktop://auth/callback#t=1"};
  int code = run_with_listener(facility, [&] {
    EXPECT_EQ(facility->hand_off(), HandOff::became_running_copy);
    EXPECT_EQ(facility->socket_path(), path);
    auto notified = notify_running_instance(path, compose_message("/home/someone", arguments));
    EXPECT_TRUE(notified) << notified.error().message();
    // Returning from the client makes the application exit, so it first waits until the handler
    // has been given the launch.
    EXPECT_TRUE(launches.wait_for(1));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(launches.seen(), (std::vector<SecondLaunch>{{"/home/someone", arguments}}));
  EXPECT_FALSE(launches.any_on_main()) << "the handler runs on the listener's thread";
  EXPECT_FALSE(std::filesystem::exists(path)) << "an orderly exit removes the socket file";
  EXPECT_EQ(diagnostics.take(), std::vector<std::string>{});
}

// Garbage, an endless message and a client that never finishes are each
// dropped with the diagnostic; the launches after each are still served.
TEST(SingleInstance, HostileClientsDoNotStopTheListener) {
  Diagnostics diagnostics;
  Launches launches;
  test::TempDir dir;
  // Small enough to be reached quickly. Both values appear in the expected diagnostics, as "65536
  // bytes" and "300 ms".
  const ListenerLimits limits{.max_message_bytes = 64 * 1024, .read_timeout = 300ms};
  auto facility = std::make_shared<SingleInstance>(
      launches.handler(), SocketEnvironment{.xdg_runtime_dir = dir.path().string()}, limits);
  const std::string path = socket_in(dir);
  const auto launch = [&](std::string name, std::size_t count) {
    auto notified = notify_running_instance(
        path, compose_message("/", std::vector<std::string>{"tarvix-desktop", name}));
    EXPECT_TRUE(notified) << name;
    EXPECT_TRUE(launches.wait_for(count)) << name;
  };
  int code = run_with_listener(facility, [&] {
    {
      // The message ends when the client closes its socket, which the end of this block does.
      sys::Fd garbage = connected_to(path);
      EXPECT_TRUE(sys::send_all(garbage.get(), bytes_of("\xFF\xFE\0\0\x80"s)));
    }
    launch("after garbage", 1);

    // The 512 chunks of 8192 bytes come to 4 MiB against a limit of 64 KiB, which the ninth chunk
    // exceeds. The bound on the loop keeps the thread from running forever if the listener never
    // hangs up.
    std::thread endless([&] {
      sys::Fd socket = connected_to(path);
      const std::string chunk(8192, 'x');
      // Until the listener hangs up, which it does long before the end.
      for (int i = 0; i < 512 && sys::send_all(socket.get(), bytes_of(chunk)); ++i) {
      }
    });
    launch("after an endless message", 2);
    endless.join();

    // What it sends is well formed and lacks only its end, so it is the time limit that drops it,
    // and it must not show up among the launches seen. The socket stays open until the client
    // returns.
    sys::Fd slow = connected_to(path);
    EXPECT_TRUE(sys::send_all(slow.get(), bytes_of("/\0\0tarvix-desktop"s)));
    launch("after a client that never finishes", 3);

    {
      // Valid UTF-8 without a separator is not an error: it reaches the handler as an empty
      // directory and one empty argument, and adds no diagnostic.
      sys::Fd plain = connected_to(path);
      EXPECT_TRUE(sys::send_all(plain.get(), bytes_of("no separator")));
    }
    EXPECT_TRUE(launches.wait_for(4));
    // The client that never finishes is hung up on once its time is up.
    std::uint8_t byte = 0;
    // Blocks until the listener closes the connection, so the timeout has struck before the
    // application exits. A read of 0 is the end of the stream, and value_or(1) makes a read error
    // fail the check.
    EXPECT_EQ(sys::read(slow.get(), std::span(&byte, 1)).value_or(1), 0u);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(launches.seen(), (std::vector<SecondLaunch>{
                                 {"/", {"tarvix-desktop", "after garbage"}},
                                 {"/", {"tarvix-desktop", "after an endless message"}},
                                 {"/", {"tarvix-desktop", "after a client that never finishes"}},
                                 {"", {""}},
                             }));
  EXPECT_EQ(diagnostics.take(),
            (std::vector<std::string>{
                "debug: single_instance failed to be notified: the message is not valid UTF-8",
                "debug: single_instance failed to be notified: the message is longer than 65536 "
                "bytes",
                "debug: single_instance failed to be notified: the message did not end within "
                "300 ms",
            }));
}

// Clients that connect and send nothing (or a backlog full of them) hold no
// real launch back: it is handed over at once, long before their time is up,
// and the newest clients take the places of the oldest.
TEST(SingleInstance, IdleClientsDoNotHoldARealLaunchBack) {
  Diagnostics diagnostics;
  Launches launches;
  test::TempDir dir;
  // The read timeout is longer than the test's patience, so waiting for even one idle client to
  // time out would fail the test.
  const ListenerLimits limits{.read_timeout = 60s, .max_connections = 8};
  auto facility = std::make_shared<SingleInstance>(
      launches.handler(), SocketEnvironment{.xdg_runtime_dir = dir.path().string()}, limits);
  const std::string path = socket_in(dir);
  std::vector<sys::Fd> idle;  // open until the listener has ended
  int code = run_with_listener(facility, [&] {
    // Thirty connections compete for eight places, and all are made before the real launch, so
    // that launch has to get past every one of them.
    for (int i = 0; i < 30; ++i) idle.push_back(connected_to(path));
    auto notified = notify_running_instance(
        path, compose_message("/", std::vector<std::string>{"tarvix-desktop", "real"}));
    EXPECT_TRUE(notified) << notified.error().message();
    // Within the test's patience (20 s); one idle client's time alone is a minute.
    EXPECT_TRUE(launches.wait_for(1));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(launches.seen(), (std::vector<SecondLaunch>{{"/", {"tarvix-desktop", "real"}}}));
  const auto notes = diagnostics.take();
  // Without this the loop below would pass on an empty list. How many clients were dropped is left
  // open.
  EXPECT_FALSE(notes.empty());
  for (const auto& line : notes)
    EXPECT_EQ(line,
              "debug: single_instance failed to be notified: too many connections at once; the "
              "oldest is dropped");
}

// The file's mode keeps other users out; were it reachable, the listener would
// still refuse a peer of another user.
TEST(SingleInstance, TheListenerRefusesAPeerOfAnotherUser) {
  if (!is_root()) GTEST_SKIP() << "needs root to connect as another user";
  Diagnostics diagnostics;
  Launches launches;
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto facility = std::make_shared<SingleInstance>(
      launches.handler(), SocketEnvironment{.xdg_runtime_dir = dir.path().string()});
  const std::string path = socket_in(dir);
  // Composed before the fork, so the child only has to read memory it already has and needs no
  // allocation.
  const std::string stranger_message =
      compose_message("/", std::vector<std::string>{"tarvix-desktop", "from a stranger"});
  int code = run_with_listener(facility, [&] {
    // Connecting to a Unix socket needs write permission on its file, so the mode is opened up to
    // leave the listener's own check as the only barrier. It is done in here because the file
    // exists only while the application runs.
    std::filesystem::permissions(path, std::filesystem::perms::all);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
      // System calls only: the parent has other threads.
      int fd = -1;
      bool connected = ::setgroups(0, nullptr) == 0 &&
                       ::setresgid(k_nobody, k_nobody, k_nobody) == 0 &&
                       ::setresuid(k_nobody, k_nobody, k_nobody) == 0 &&
                       (fd = ::socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
                       ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      // The listener may have hung up already.
      if (connected)
        (void)!::send(fd, stranger_message.data(), stranger_message.size(), MSG_NOSIGNAL);
      ::_exit(connected ? 0 : 1);
    }
    int status = -1;
    ::waitpid(stranger, &status, 0);
    // The child exits with 0 only if it connected, which shows that the file's mode did not stop
    // it and the refusal came from the listener.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger got through";
    // Sent after the stranger has been reaped, so it also shows that refusing a peer does not end
    // the listener.
    auto notified = notify_running_instance(
        path, compose_message("/", std::vector<std::string>{"tarvix-desktop", "mine"}));
    EXPECT_TRUE(notified);
    EXPECT_TRUE(launches.wait_for(1));
  });
  EXPECT_EQ(code, 0);
  // Exactly one launch: the wait above would also be satisfied by the stranger's, and this
  // comparison is what rules it out.
  EXPECT_EQ(launches.seen(), (std::vector<SecondLaunch>{{"/", {"tarvix-desktop", "mine"}}}));
  EXPECT_EQ(diagnostics.take(),
            std::vector<std::string>{"debug: single_instance failed to be notified: the other "
                                     "process belongs to another user (uid 65534)"});
}

}  // namespace
}  // namespace tarvix::desktop
