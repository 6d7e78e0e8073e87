#include "desktop/link_opener.hpp"

#include <string.h>

#include <optional>
#include <system_error>
#include <thread>

#include "base/sys.hpp"

namespace tarvix::desktop {

namespace sys = base::sys;

namespace {

constexpr std::chrono::milliseconds k_poll_interval{20};

Result<void> judge(const std::string& program, const sys::Ended& ended) {
  if (ended.signal != 0)
    return base::fail(program + " was ended by signal " + std::to_string(ended.signal) + " (" +
                      ::strsignal(ended.signal) + ")");
  if (ended.exit_status != 0)
    return base::fail(program + " exited with status " + std::to_string(ended.exit_status));
  return {};
}

}  // namespace

Result<void> LinkOpener::setup(shell::App& app) {
  app.manage(shared_from_this());
  return {};
}

void LinkOpener::open(std::string_view address, OpenOutcome outcome) const {
  std::vector<std::string> arguments = m_command;
  arguments.emplace_back(address);
  auto started = sys::spawn(arguments);
  if (!started) {
    outcome(std::unexpected(started.error()));
    return;
  }
  const pid_t pid = *started;
  {
    std::lock_guard lock(m_waits->mutex);
    ++m_waits->untold;
  }
  auto wait = [pid, program = m_command.front(), bound = m_bound, waits = m_waits, outcome] {
    // Looked at now and then until the bound, then waited out in silence,
    // so it leaves no zombie behind.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Result<std::optional<sys::Ended>> ended = std::nullopt;
    while (true) {
      ended = sys::wait_for_exit(pid, sys::ExitWait::no_hang);
      if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(k_poll_interval);
    }
    if (!ended)
      outcome(std::unexpected(ended.error()));
    else
      outcome(*ended ? judge(program, **ended) : Result<void>{});
    {
      std::lock_guard lock(waits->mutex);
      --waits->untold;
    }
    waits->told.notify_all();
    if (ended && !*ended) (void)sys::wait_for_exit(pid, sys::ExitWait::block);
  };
  try {
    std::thread(wait).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the command's fate goes untold (it is left
    // unreaped until this process ends), and the window is not held up.
    {
      std::lock_guard lock(m_waits->mutex);
      --m_waits->untold;
    }
    m_waits->told.notify_all();
  }
}

void LinkOpener::wait_for_outcomes() const {
  std::unique_lock lock(m_waits->mutex);
  m_waits->told.wait(lock, [&] { return m_waits->untold == 0; });
}

}  // namespace tarvix::desktop
