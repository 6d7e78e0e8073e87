// Bundle replacement: the package is unpacked into a fresh directory on the
// bundle's device and put at the bundle path whole, by an atomic exchange,
// else by moving the old bundle aside, else by the same move with
// administrator rights. The new bundle reaches the bundle path only by a
// rename or an exchange of the complete, synced extraction directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/install.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

namespace {

namespace fs = std::filesystem;
namespace sys = base::sys;

bool permission_denied(const Error& error) {
  return error.code() == EACCES || error.code() == EPERM;
}

// Something stands at the path (a final link is not followed). When that
// cannot be told, nothing does, so a backup is kept rather than removed.
bool stands_at(const fs::path& path) { return sys::lstat(path.string()).has_value(); }

fs::path parent_of(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The working directories; removed when the install ends, except a backup
// directory that still holds the old bundle.
class WorkingDirs {
 public:
  WorkingDirs() = default;
  WorkingDirs(const WorkingDirs&) = delete;
  WorkingDirs& operator=(const WorkingDirs&) = delete;
  // A package may carry folders without write permission (0500), and so may
  // the old bundle it replaces: remove_tree makes our own folders writable
  // first, where fs::remove_all would stop and leave them behind for an
  // ordinary user.
  ~WorkingDirs() {
    if (!extraction.empty() && !keep_extraction) (void)base::remove_tree(extraction);
    if (!backup_dir.empty() && !keep_backup) (void)base::remove_tree(backup_dir);
  }

  fs::path backup_dir;
  fs::path extraction;
  bool keep_backup = false;
  // Set when what an exchange took from the bundle path, not the held
  // bundle, could not be put back: it is not ours to remove.
  bool keep_extraction = false;
};

// 2. The system's temporary directory, else the bundle's own folder: the
// first on the bundle's device. Canonical, so the path the unpacker writes
// under has no symbolic link in it.
Result<fs::path> working_place(const fs::path& bundle, dev_t device, const ReplaceSeams& seams) {
  std::vector<fs::path> candidates;
  if (seams.temp_dir) candidates.push_back(*seams.temp_dir);
  candidates.push_back(parent_of(bundle));
  for (const auto& candidate : candidates) {
    const auto info = sys::stat(candidate.string());
    if (!info || info->st_dev != device) continue;
    std::error_code error;
    auto canonical = fs::canonical(candidate, error);
    if (!error) return canonical;
  }
  return fail(std::string(k_not_same_mount));
}

// The new tree must hold the launcher and the shell as executable regular
// files of its own: without them the restart, and every later launch, would
// fail with the old bundle gone. Links are refused too, even inside the tree:
// what runs must be what the package carried.
Result<void> check_programs(const fs::path& tree) {
  for (const auto name : k_bundle_programs) {
    const auto info = sys::lstat((tree / name).string());
    if (!info) {
      if (info.error().code() == ENOENT)
        return fail(std::string(k_program_missing) + std::string(name));
      return std::unexpected(info.error());
    }
    if (!S_ISREG(info->st_mode)) {
      return fail(std::string(k_program_before) + std::string(name) +
                  std::string(k_program_not_file));
    }
    if ((info->st_mode & S_IXUSR) == 0) {
      return fail(std::string(k_program_before) + std::string(name) +
                  std::string(k_program_not_executable));
    }
  }
  return {};
}

void sync_folder(const fs::path& folder) {
  if (auto fd = sys::open(folder.string(), O_RDONLY | O_DIRECTORY)) (void)sys::fsync(fd->get());
}

// Puts back what an exchange or a move swapped out, when that was not the
// held bundle after all: the path changed hands between the last look and the
// rename. Nothing of what was there is lost: should the way back fail too, it
// stays where the rename put it (`keep`, `left_at`) and the error says so.
Error undo(const std::function<Result<void>()>& back, bool& keep, const fs::path& left_at) {
  if (back()) return Error::from_string(std::string(k_bundle_replaced));
  keep = true;
  return Error::from_string(std::string(k_bundle_replaced) + std::string(k_left_at) +
                            left_at.string());
}

// 7. The old bundle to the backup path, then the new one into place; the old
// one goes back when the second rename fails.
Result<void> move_aside(const WorkingPaths& paths, const HeldBundle& held, WorkingDirs& dirs,
                        const ReplaceSeams& seams) {
  TRY(held.check_again());
  TRY(sys::rename(paths.bundle.string(), paths.backup.string()));
  if (const auto moved = sys::lstat(paths.backup.string()); !moved || !held.is(*moved)) {
    return std::unexpected(
        undo([&] { return sys::rename(paths.backup.string(), paths.bundle.string()); },
             dirs.keep_backup, paths.backup));
  }
  seams.reached(Step::moved_aside);
  if (auto moved = sys::rename(paths.extraction.string(), paths.bundle.string()); !moved) {
    (void)sys::rename(paths.backup.string(), paths.bundle.string());
    return moved;
  }
  return {};
}

// 9. After a failed replacement: when the bundle path is empty, the old
// bundle at the backup path is moved where the user can find it.
Error recover(const WorkingPaths& paths, WorkingDirs& dirs, const ReplaceSeams& seams,
              Error error) {
  if (stands_at(paths.bundle) || !stands_at(paths.backup)) return error;
  const std::string name = previous_version_name(paths.bundle);
  std::vector<fs::path> places{parent_of(paths.bundle) / name};
  if (seams.home) places.push_back(*seams.home / name);
  for (const auto& place : places) {
    if (!stands_at(place) && sys::rename(paths.backup.string(), place.string())) {
      return Error::from_string(std::string(k_not_restored) + place.string());
    }
  }
  dirs.keep_backup = true;
  return Error::from_string(std::string(k_not_restored) + paths.backup.string());
}

// 6 to 8: exchange, else move aside, else the same with administrator rights.
// Each acts only when the path still names the held bundle, looked at right
// before the rename and again after it.
Result<void> put_in_place(const WorkingPaths& paths, const HeldBundle& held, WorkingDirs& dirs,
                          const ReplaceSeams& seams) {
  TRY(held.check_again());
  auto swapped = seams.exchange(paths.extraction, paths.bundle);
  if (swapped) {
    // The extraction path now holds what was at the bundle path.
    if (const auto out = sys::lstat(paths.extraction.string()); !out || !held.is(*out)) {
      return std::unexpected(undo([&] { return seams.exchange(paths.extraction, paths.bundle); },
                                  dirs.keep_extraction, paths.extraction));
    }
    seams.reached(Step::swapped);
    return {};
  }
  Result<void> outcome = std::unexpected(swapped.error());
  if (!permission_denied(swapped.error())) {
    // The file system has no atomic exchange: the old bundle moves aside.
    outcome = move_aside(paths, held, dirs, seams);
    if (outcome || !permission_denied(outcome.error())) return outcome;
  }
  seams.reached(Step::elevating);
  // The administrator's move works on paths: the last look comes first.
  TRY(held.check_again());
  if (seams.elevate(paths)) return {};
  return std::unexpected(Error::with_errno(std::string(k_admin_failed), "elevate", EACCES));
}

}  // namespace

ReplaceSeams ReplaceSeams::system() {
  ReplaceSeams seams;
  seams.exchange = exchange_paths;
  seams.elevate = run_elevated;
  std::error_code error;
  if (auto temp = fs::temp_directory_path(error); !error) seams.temp_dir = temp;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') seams.home = home;
  return seams;
}

namespace {

// The replacement, given how to unpack the package into a folder.
Result<void> replace_with(
    const fs::path& bundle, const Versions& versions, std::uint64_t package_size,
    const std::function<Result<void>(const fs::path&, std::uint64_t)>& unpack_into,
    const ReplaceSeams& seams) {
  // 1. The bundle itself, not what a final link names: an installed bundle
  // of the running version that only this user or root could have made so,
  // held until it is swapped.
  TRY(sys::lstat(bundle.string()));
  const auto held = TRY(HeldBundle::hold(bundle, versions.installed, ::geteuid()));
  const fs::path place = TRY(working_place(bundle, held.device(), seams));

  // 3.
  WorkingDirs dirs;
  dirs.backup_dir = TRY(sys::make_temp_dir((place / k_backup_prefix).string()));
  dirs.extraction = TRY(sys::make_temp_dir((place / k_extract_prefix).string()));
  const WorkingPaths paths{dirs.extraction, bundle, dirs.backup_dir / k_backup_name};

  // 4, 5. Complete and on disk before anything moves, so a crash after the
  // exchange leaves a whole bundle.
  TRY(unpack_into(dirs.extraction, unpack_bound(package_size)));
  TRY(sys::chmod(dirs.extraction.string(), 0755));
  TRY(check_programs(dirs.extraction));
  TRY(check_new_mark(dirs.extraction, versions.offered));
  TRY(sync_tree(dirs.extraction));
  sync_folder(place);
  seams.reached(Step::unpacked);

  // The unpack may have taken minutes: the bundle is checked again, and only
  // the folder held since the first check is moved.
  if (auto placed = put_in_place(paths, held, dirs, seams); !placed) {
    return std::unexpected(recover(paths, dirs, seams, std::move(placed).error()));
  }
  sync_folder(parent_of(bundle));
  sync_folder(place);

  // 10. Refreshes the bundle's modification time; the outcome does not matter.
  (void)sys::spawn_and_wait({std::string(k_touch), bundle.string()});
  return {};
}

}  // namespace

Result<void> replace_bundle(const fs::path& bundle, std::span<const std::uint8_t> package,
                            const Versions& versions, const ReplaceSeams& seams) {
  return replace_with(
      bundle, versions, package.size(),
      [&](const fs::path& into, std::uint64_t bound) { return unpack(package, into, bound); },
      seams);
}

Result<void> replace_bundle(const fs::path& bundle, const PackageFile& package,
                            const Versions& versions, const ReplaceSeams& seams) {
  return replace_with(
      bundle, versions, package.size(),
      [&](const fs::path& into, std::uint64_t bound) { return unpack(package, into, bound); },
      seams);
}

Result<void> replace_bundle(const fs::path& bundle_path, std::span<const std::uint8_t> package,
                            const Versions& versions) {
  return replace_bundle(bundle_path, package, versions, ReplaceSeams::system());
}

Result<void> replace_bundle(const fs::path& bundle_path, const PackageFile& package,
                            const Versions& versions) {
  return replace_bundle(bundle_path, package, versions, ReplaceSeams::system());
}

}  // namespace tarvix::install
