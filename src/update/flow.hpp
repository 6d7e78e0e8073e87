// The update flow in the application: the background task that finds, proves
// and keeps an update, the install when the user quits from the tray, and the
// install of a kept update at the next start.
//
//   start:            5 s, attempt, wait_after(failures in a row), attempt, ...
//                     until one is ready
//   attempt:          check_and_download: check, download + verify, save, Pending
//   quit from tray:   install_pending: take Pending, verify, replace (no restart)
//   next start:       install_waiting: read back, offer, verify (signed version
//                     required), replace, restart into the new program
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "shell/shell.hpp"
#include "update/update.hpp"

namespace tarvix::update {

// What the update flow takes from the configuration record; managed by the
// updater facility.
struct UpdaterConfig {
  std::string manifest_url;  // MANIFEST_URL
  base::Version running;
  Settings settings;  // the public key; request settings from the environment
};

// The updater facility: manages the settings its source gives (read once,
// during the application's build).
class UpdaterFacility final : public shell::Facility {
 public:
  explicit UpdaterFacility(std::function<UpdaterConfig(const shell::App&)> source)
      : m_source(std::move(source)) {}
  Result<void> setup(shell::App& app) override;

 private:
  std::function<UpdaterConfig(const shell::App&)> m_source;
};

// Set once an attempt has said that this program's folder is not an
// installed bundle, so the line comes once a run, not at every check.
// Managed by start().
struct NotABundleSaid {
  std::atomic<bool> said{false};
};

inline constexpr std::chrono::seconds k_first_delay{5};
inline constexpr std::chrono::seconds k_check_interval{21600};

// The wait after an attempt, counted from its end: the check interval after
// one that found nothing new (or made an update ready); after failed ones in
// a row 1, 5, 15 and 60 minutes, then the check interval again. A dropped
// download, a stalled host, a full disk or a server error is usually over
// long before 6 hours, and the next attempt continues what was kept.
std::chrono::seconds wait_after(unsigned failures_in_a_row);

// Called on the task's thread once an update is ready (the tray relabels its
// quit item).
using ReadyCallback = std::function<void(const shell::App&)>;

// The task's seams. Unset members take the real ones: the runtime's
// cancellable sleep, check_and_download and the size of the partial download
// in the kept-update folder.
struct TaskSeams {
  // Sleeps; false when the process is ending, and the task then ends.
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<Result<bool>(const shell::App&)> attempt;
  // A failed attempt after which more of the package is kept than before
  // counts as the first failure of a new row: a link that drops every few
  // minutes still brings a large package in at the shortest wait.
  std::function<std::uint64_t(const shell::App&)> partial_bytes;
};

// Manages an empty Pending and a NotABundleSaid, and starts the update task
// on the runtime; returns at once. Without the updater facility (a build with
// self-update off) it does nothing, as does install_waiting. The task waits
// 5 s, then attempts until one makes an update ready, waiting wait_after()
// between attempts; it then calls `on_ready` and ends.
void start(const shell::App& app, ReadyCallback on_ready, TaskSeams seams = {});

// One attempt: true when an update was downloaded, verified and is now
// pending; false when there is no newer release (a partial download is then
// dropped). A download cut short is kept in the kept-update folder and
// continued by the next attempt. Blocks the calling thread.
Result<bool> check_and_download(const shell::App& app);

// On quit from the tray: installs the pending update, if any. Reports its own
// failures and always returns; the application does not restart.
void install_pending(const shell::App& app);

// Starts the new program in place of this process; returns only if it could not.
using Restart = std::function<void(const std::filesystem::path& executable)>;

// At start, before any window: installs an update kept by an earlier run and
// restarts into the program now at the bundle path. Returns when there was
// nothing to install or the install failed (reported).
void install_waiting(const shell::App& app);
void install_waiting(const shell::App& app, const Restart& restart);

}  // namespace tarvix::update
