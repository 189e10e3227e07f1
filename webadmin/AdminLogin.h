// The administrator's login, beside the white list: a password kept only as
// a PBKDF2 hash in a file beside the program (set with "kestctl admin
// passwd"), sessions held by a random cookie, and wrong passwords answered
// later each time. Without the file the white list alone admits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace webadmin {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr char kAdminPasswordFile[] = "kest-admin.passwd";
inline constexpr size_t kMinAdminPassword = 8;
inline constexpr size_t kMaxAdminPassword = 1024;

// ProgramDir() + kAdminPasswordFile.
std::string AdminPasswordPath();

// "pbkdf2-sha256$<iterations>$<salt, hex>$<key, hex>"; empty on failure.
std::string HashAdminPassword(std::string_view password);
bool VerifyAdminPassword(std::string_view password, std::string_view stored);

// Empty when the password is acceptable, else why not.
std::string AdminPasswordProblem(std::string_view password);

// The stored hash; empty when no password is set (or the file holds
// nothing of the stored form).
std::string ReadAdminPasswordHash();
// Replaces the file (mode 0600) atomically; false with the reason.
bool WriteAdminPassword(std::string_view password, std::string& error);
// True when no password is set afterwards.
bool RemoveAdminPassword();

// The sessions of the web administration thread. A session ends at logout,
// after kIdleLimit unused, kLifetime after its login, and when the
// password is changed or removed (it is bound to the hash it was opened
// under).
class AdminSessions {
 public:
  static constexpr std::chrono::minutes kIdleLimit{30};
  static constexpr std::chrono::hours kLifetime{12};

  // A new session's token: 32 hexadecimal digits from the system's
  // cryptographic random source.
  std::string Open(std::string_view passwordHash, SteadyTime now);
  // Whether the token names a live session; a live one counts as used now.
  bool Valid(std::string_view token, std::string_view passwordHash, SteadyTime now);
  void Close(std::string_view token);

 private:
  struct Session {
    std::string passwordHash;
    SteadyTime opened;
    SteadyTime used;
  };
  void DropExpired(SteadyTime now);
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace webadmin
