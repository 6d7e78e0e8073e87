// The update flow: the background task, the install on quit from the tray and
// the install of a kept update at start. Every failure is one line on the
// error stream with its own prefix (wire.hpp); nothing is shown in a window.
#include "update/flow.hpp"

#include <cstdio>
#include <system_error>

#include "shell/runtime.hpp"
#include "update/internal.hpp"
#include "update/resume.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

void report(std::string_view prefix, const Error& error) {
  // One write, so that lines from two threads never interleave.
  std::string line(prefix);
  line += error.message();
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// The program as it was found at start. After an install has replaced the
// bundle, /proc/self/exe names the old file; the path worked out at start
// names the new program.
Result<std::filesystem::path> running_executable(const shell::App& app) {
  if (const auto* installation = app.try_state<const Installation>())
    return installation->executable;
  return current_executable();
}

Result<Updater> prepare_for(const UpdaterConfig& config, const base::Url& endpoint,
                            const std::filesystem::path& executable) {
  return prepare({endpoint}, config.running, config.settings,
                 [&]() -> Result<std::filesystem::path> { return executable; });
}

void remove_kept(const shell::App& app) {
  if (const auto dir = cache_dir(app)) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
}

// The same proof as after the download, on the file at hand, then the
// bundle, which must still be an installed one.
Result<void> install(const Offer& offer, const PackageFile& package, const base::Version& running) {
  TRY(verify(offer, package));
  TRY(check_installed_bundle(offer.bundle_path, running));
  return replace_bundle(offer, package);
}

std::uint64_t partial_bytes_in_cache(const shell::App& app) {
  const auto dir = cache_dir(app);
  if (!dir) return 0;
  std::error_code error;
  const auto size = std::filesystem::file_size(partial_package_path(*dir), error);
  return error ? 0 : size;
}

void run_task(const shell::App& app, const ReadyCallback& on_ready, const TaskSeams& seams) {
  if (!seams.sleep(k_first_delay)) return;
  unsigned failures = 0;
  for (;;) {
    const std::uint64_t kept_before = seams.partial_bytes(app);
    const auto ready = seams.attempt(app);
    if (!ready) {
      report(k_check_failed, ready.error());
      failures = seams.partial_bytes(app) > kept_before ? 1 : failures + 1;
    } else if (*ready) {
      // Whatever is published later waits for the next run.
      if (on_ready) on_ready(app);
      return;
    } else {
      failures = 0;
    }
    if (!seams.sleep(wait_after(failures))) return;
  }
}

}  // namespace

std::chrono::seconds wait_after(unsigned failures_in_a_row) {
  static constexpr std::chrono::seconds k_retries[] = {
      std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(15),
      std::chrono::minutes(60)};
  if (failures_in_a_row == 0 || failures_in_a_row > std::size(k_retries)) return k_check_interval;
  return k_retries[failures_in_a_row - 1];
}

Result<void> UpdaterFacility::setup(shell::App& app) {
  app.manage(std::make_shared<const UpdaterConfig>(m_source(app)));
  return {};
}

void start(const shell::App& app, ReadyCallback on_ready, TaskSeams seams) {
  // Without the updater facility (a package manager's build) there is no task.
  const auto* config = app.try_state<const UpdaterConfig>();
  if (config == nullptr || !base::Url::parse(config->manifest_url)) return;
  app.manage(std::make_shared<Pending>());
  app.manage(std::make_shared<NotABundleSaid>());
  // The runtime's sleep ends at once when the process ends, so an exit never
  // waits for the task; while it sleeps, nothing wakes the process.
  if (!seams.sleep)
    seams.sleep = [app](std::chrono::seconds duration) {
      return app.runtime().sleep_for(duration);
    };
  if (!seams.attempt) seams.attempt = check_and_download;
  if (!seams.partial_bytes) seams.partial_bytes = partial_bytes_in_cache;
  app.runtime().spawn([app, on_ready = std::move(on_ready), seams = std::move(seams)] {
    run_task(app, on_ready, seams);
  });
}

Result<bool> check_and_download(const shell::App& app) {
  const auto& config = app.state<const UpdaterConfig>();
  const auto endpoint = TRY(base::Url::parse(config.manifest_url));
  auto updater = TRY(prepare_for(config, endpoint, TRY(running_executable(app))));
  // Manifest and package go where the desktop's proxy settings send them.
  if (!updater.settings.request.proxies) {
    updater.settings.request.proxies = [app](const std::string& url) {
      return app.proxies_for(url);
    };
  }
  auto offer = TRY(check(updater));
  if (!offer) {
    // The release a partial download belonged to is no longer offered. (A
    // copy outside an installed bundle leaves the installed copy's alone.)
    const auto dir = cache_dir(app);
    if (dir && check_installed_bundle(updater.bundle_path, config.running)) discard_partial(*dir);
    return false;
  }
  // Only an installed bundle is replaced: a build folder or a shared folder
  // keeps no update, and says so once.
  if (auto bundle = check_installed_bundle(offer->bundle_path, config.running); !bundle) {
    auto* said = app.try_state<NotABundleSaid>();
    if (said == nullptr || !said->said.exchange(true)) {
      report(std::string(k_not_kept_before) + offer->version + std::string(k_not_kept_after),
             bundle.error());
    }
    return false;
  }
  // The package arrives in the kept-update directory, emptied for it but for
  // a partial download it may continue, so that keeping it is a rename;
  // without one, in an unnamed temporary file.
  const auto dir = cache_dir(app);
  std::optional<std::filesystem::path> folder;
  if (dir && prepare_kept_dir(*dir)) folder = *dir;
  auto package = TRY(download(*offer, {}, folder));
  if (dir) {
    // Only the next start loses it: this run still has it in Pending.
    if (auto saved = save(*dir, offer->manifest, package); !saved)
      report(k_keep_failed, saved.error());
  }
  auto* pending = app.try_state<Pending>();
  if (pending == nullptr) return true;
  // The offer is kept in the application's state: it must not hold the
  // application through the resolver.
  offer->request.proxies = nullptr;
  TRY(pending->set(PendingUpdate{std::move(*offer), std::move(package)}));
  return true;
}

void install_pending(const shell::App& app) {
  auto* pending = app.try_state<Pending>();
  if (pending == nullptr) return;
  // A broken lock yields nothing, like an empty slot: nothing is installed.
  auto update = pending->take();
  if (!update) return;
  // The kept copy goes first: whatever happens below, it is not tried again
  // at the next start.
  remove_kept(app);
  // The offer carries the requirement the check had: off.
  const auto& config = app.state<const UpdaterConfig>();
  if (auto installed = install(update->offer, update->package, config.running); !installed)
    report(k_install_failed, installed.error());
}

void install_waiting(const shell::App& app) {
  install_waiting(app, [app](const std::filesystem::path& executable) { app.restart(executable); });
}

void install_waiting(const shell::App& app, const Restart& restart) {
  // Without the updater facility nothing is ever kept, and nothing here runs
  // a program from the install folder.
  const auto* updater_config = app.try_state<const UpdaterConfig>();
  if (updater_config == nullptr) return;
  const auto& config = *updater_config;
  const auto endpoint = base::Url::parse(config.manifest_url);
  if (!endpoint) return;
  // Worked out before the install: afterwards /proc/self/exe is the old file.
  const auto executable = running_executable(app);
  // A program outside an installed bundle leaves the kept update alone: it
  // belongs to an installed copy that shares this user's cache folder.
  if (!executable) return;
  const auto bundle = bundle_path_of(executable->native());
  if (!bundle || !check_installed_bundle(*bundle, config.running)) return;
  // Deletes the directory whatever it holds: a kept update gets one chance.
  auto kept = read_back(cache_dir(app));
  if (!kept) return;
  auto offer = [&]() -> Result<std::optional<Offer>> {
    const auto updater = TRY(prepare_for(config, *endpoint, TRY(executable)));
    const auto manifest = TRY(read_manifest(kept->manifest));
    return make_offer(manifest, std::move(kept->manifest), updater);
  }();
  if (!offer) {
    report(k_kept_unreadable, offer.error());
    return;
  }
  // Not newer than this program (already installed, say): dropped silently.
  if (!*offer) return;

  // Bytes that lay on disk between two runs must name the release they were
  // signed for, whatever the configuration says.
  (*offer)->signed_version = SignedVersion::required;
  if (auto installed = install(**offer, kept->package, config.running); !installed) {
    report(k_kept_install_failed, installed.error());
    return;
  }
  // The new program now lies where this one was found at start.
  restart(*executable);
}

}  // namespace tarvix::update
