// The link opener facility: hands an address to the system's default handler
// (the user's browser, or mail program for "mailto"), naming no program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// The system's open command, to which the address is appended: "xdg-open" on
// Linux, "/usr/bin/open --" on macOS (one sibling file per platform).
std::vector<std::string> default_open_command();

class LinkOpener final : public shell::Facility, public std::enable_shared_from_this<LinkOpener> {
 public:
  explicit LinkOpener(std::vector<std::string> command = default_open_command())
      : m_command(std::move(command)) {}

  // Manages itself as the application's state: app.state<LinkOpener>().
  Result<void> setup(shell::App& app) override;

  // Runs the open command with the address and waits for it to end, not for
  // the browser. An error when it cannot start or ends with a failure.
  Result<void> open(std::string_view address) const;

 private:
  std::vector<std::string> m_command;
};

}  // namespace tarvix::desktop
