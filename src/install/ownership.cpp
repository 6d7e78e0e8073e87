// Who may have made the bundle. An update replaces the folder it finds its
// program in, with the rights of the user who runs it (or of root, through
// the administrator's move). So the folder must be one that no one else could
// have marked or put there: another user's mark in a shared folder would make
// the shell replace, and delete, what is not its own. The rule is the one ssh
// applies to its files: owned by the user or by root, and written by no one
// else, the folders above included. A sticky folder above (/tmp) is the one
// exception: there others may add entries but not move or remove ours.
#include <sys/stat.h>

#include "install/bundle.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

std::optional<std::string> ownership_fault(Role role, const FileFacts& facts, uid_t user,
                                           std::string_view above) {
  const bool owned = facts.owner == user || facts.owner == 0;
  const bool others_write = (facts.mode & (S_IWGRP | S_IWOTH)) != 0;
  const std::string owner = std::to_string(facts.owner);
  switch (role) {
    case Role::bundle:
      if (!S_ISDIR(facts.mode)) return std::string(k_not_a_folder);
      if (!owned) return std::string(k_owner_before) + owner;
      if (others_write) return std::string(k_others_write);
      return std::nullopt;
    case Role::mark:
      if (!S_ISREG(facts.mode)) return std::string(k_mark_malformed);
      if (!owned) return std::string(k_mark_owner_before) + owner;
      if (others_write) return std::string(k_mark_others_write);
      return std::nullopt;
    case Role::above:
      if (!S_ISDIR(facts.mode)) return printable(above) + std::string(k_above_not_folder);
      if (!owned) return printable(above) + std::string(k_above_owner) + owner;
      if (others_write && (facts.mode & S_ISVTX) == 0)
        return printable(above) + std::string(k_above_others_write);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarvix::install
