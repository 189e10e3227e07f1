/*
 * Looks up users in the password database and drops root for another user. NameOf and BecomeUser
 * each query getpwuid_r into a 16 KiB buffer, and a uid without an entry is named by its number.
 * BecomeUser has to set the groups and the group before the uid, because after setuid the process
 * may no longer change either.
 */
#include "platform/Users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

std::string NameOf(uid_t uid) {
  // If the entry is missing or does not fit in the buffer, the lookup fails; uid 1001, for
  // example, is then named "1001".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

bool Failed(const char* step, std::string& error) {
  // errno is read straight after the failing call, before anything can change it.
  error = std::string(step) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::optional<UserIdentity> OwnerOf(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so the owner is that of the link's target.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return UserIdentity{info.st_uid, info.st_gid, NameOf(info.st_uid)};
}

UserIdentity CurrentUser() { return UserIdentity{::geteuid(), ::getegid(), NameOf(::geteuid())}; }

bool RunningAsRoot() { return ::geteuid() == 0; }

bool BecomeUser(const UserIdentity& user, std::string& error) {
  // The user's own groups when it has an entry, else its group alone.
  bool grouped = false;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    grouped = ::initgroups(found->pw_name, user.gid) == 0;
  if (!grouped) {
    gid_t only = user.gid;
    if (::setgroups(1, &only) != 0) return Failed("setgroups", error);
  }
  if (::setgid(user.gid) != 0) return Failed("setgid", error);
  if (::setuid(user.uid) != 0) return Failed("setuid", error);
  // Root must be gone for good.
  if (::setuid(0) == 0) {
    error = "root could be taken back";
    return false;
  }
  return true;
}

bool MayChangeDirectory(const std::string& path) {
  // AT_EACCESS checks with the effective ids, the ones BecomeUser changes; creating and removing
  // entries needs both write and search permission.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace platform
