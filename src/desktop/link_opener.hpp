// The link opener facility: hands an address to the system's default handler
// (the user's browser, or mail program for "mailto"), naming no program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// The system's open command, to which the address is appended: "xdg-open" on
// Linux, "/usr/bin/open --" on macOS (one sibling file per platform).
std::vector<std::string> default_open_command();

// How long an open command's own failure is waited for. Past it, whatever
// still runs is the browser itself: xdg-open on a desktop it does not know
// runs the browser in the foreground and lives as long as it does.
inline constexpr std::chrono::milliseconds k_open_bound{2000};

// What became of one open, told once: an error when the command could not
// start, or ended with a failure within the bound; success when it ended
// well, or still ran at the bound.
using OpenOutcome = std::function<void(const Result<void>&)>;

class LinkOpener final : public shell::Facility, public std::enable_shared_from_this<LinkOpener> {
 public:
  explicit LinkOpener(std::vector<std::string> command = default_open_command(),
                      std::chrono::milliseconds bound = k_open_bound)
      : m_command(std::move(command)), m_bound(bound), m_waits(std::make_shared<Waits>()) {}

  // Manages itself as the application's state: app.state<LinkOpener>().
  Result<void> setup(shell::App& app) override;

  // Starts the open command with the address and returns: nothing here waits
  // for it, so a browser that the command keeps in the foreground freezes
  // nothing. A command that cannot start is told at once, on this thread;
  // the rest from a thread of its own, which also waits the command out.
  void open(std::string_view address, OpenOutcome outcome) const;

  // Until every open so far has been told (for tests).
  void wait_for_outcomes() const;

 private:
  struct Waits {
    std::mutex mutex;
    std::condition_variable told;
    int untold = 0;
  };

  std::vector<std::string> m_command;
  std::chrono::milliseconds m_bound;
  std::shared_ptr<Waits> m_waits;
};

}  // namespace tarvix::desktop
