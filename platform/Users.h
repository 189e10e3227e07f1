// Users and the ownership of files: who runs this process, who owns a
// directory, and taking on another user's identity (a program started as
// root that must leave the files it makes to the server's own user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct UserIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;  // the user's name, or the number when it has none
};

// The owner (user and group) of a file or directory; nullopt when it cannot
// be looked at.
std::optional<UserIdentity> OwnerOf(const std::string& path);
// The effective user of this process.
UserIdentity CurrentUser();
bool RunningAsRoot();
// From root to user: the user's supplementary groups, its group, then its
// user id, for good (root cannot be taken back). False with error set when
// a step failed; the process must not go on then.
bool BecomeUser(const UserIdentity& user, std::string& error);
// The effective user may create and remove entries in the directory.
bool MayChangeDirectory(const std::string& path);

}  // namespace platform
