/*
 * Keeps the administrator password as a salted PBKDF2-SHA256 record in a file beside the program,
 * and tracks the login sessions opened with it. HashAdminPassword builds the dollar-separated
 * record that ParseStored takes apart again. VerifyAdminPassword and ReadAdminPasswordHash accept
 * only records that ParseStored accepts. WriteAdminPassword checks the password with
 * AdminPasswordProblem before hashing, then replaces the file through a temporary copy.
 * AdminSessions maps random tokens to the hash they were opened under, so any change of the stored
 * hash ends every older session at its next check.
 */
#include "webadmin/AdminLogin.h"

#include <charconv>
#include <optional>
#include <vector>

#include "core/Paths.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Random.h"

namespace webadmin {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr uint32_t kIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 16;
constexpr size_t kMaxFileBytes = 4096;
constexpr char kNewFileSuffix[] = ".new";

constexpr std::string_view kTooShort = "an administrator password needs at least 8 characters";
constexpr std::string_view kTooLong = "an administrator password may have at most 1024 characters";
constexpr std::string_view kControl = "an administrator password may not hold control characters";

// Writes two lowercase digits per byte, high nibble first: byte 0xAB becomes "ab", so 16 bytes
// give 32 characters.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses Hex. An odd length, or any pair that is not wholly hexadecimal, gives nullopt rather
// than a partial result.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  platform::SecureRandom(bytes.data(), n);
  return bytes;
}

// Splits on every '$' with no limit and keeps empty fields: "a$$b" gives three fields, so a stray
// '$' in a record changes the count that ParseStored checks.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t dollar; (dollar = text.find('$')) != std::string_view::npos;) {
    fields.push_back(text.substr(0, dollar));
    text.remove_prefix(dollar + 1);
  }
  fields.push_back(text);
  return fields;
}

struct StoredHash {
  uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

std::optional<StoredHash> ParseStored(std::string_view stored) {
  std::vector<std::string_view> fields = Fields(stored);
  // A record is exactly scheme, iterations, salt and key; any other field count or scheme makes it
  // unusable.
  if (fields.size() != 4 || fields[0] != kScheme) return std::nullopt;
  StoredHash hash;
  auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), hash.iterations);
  // The iteration count must be all digits, at least 1 and at most ten times kIterations
  // (1,000,000), which bounds the time one verification spends.
  if (error != std::errc() || end != fields[1].data() + fields[1].size() || hash.iterations == 0 ||
      hash.iterations > 10 * kIterations)
    return std::nullopt;
  std::optional<std::string> salt = FromHex(fields[2]), key = FromHex(fields[3]);
  // The key must decode to exactly 32 bytes, so the comparison in VerifyAdminPassword always sees
  // two keys of equal length.
  if (!salt || !key || salt->empty() || key->size() != kKeyBytes) return std::nullopt;
  hash.salt = std::move(*salt);
  hash.key = std::move(*key);
  return hash;
}

}  // namespace

std::string AdminPasswordPath() { return core::ProgramDir() + kAdminPasswordFile; }

std::string HashAdminPassword(std::string_view password) {
  std::string salt = RandomBytes(kSaltBytes);
  std::string key = platform::Pbkdf2Sha256(password, salt, kIterations, kKeyBytes);
  // An empty key from the platform means hashing failed; this empty result is what
  // WriteAdminPassword reports as a failure.
  if (key.empty()) return {};
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + Hex(salt) + "$" + Hex(key);
}

bool VerifyAdminPassword(std::string_view password, std::string_view stored) {
  std::optional<StoredHash> hash = ParseStored(stored);
  // Over-long passwords are refused before the costly derivation, and a malformed record also just
  // yields false.
  if (!hash || password.size() > kMaxAdminPassword) return false;
  std::string key = platform::Pbkdf2Sha256(password, hash->salt, hash->iterations, kKeyBytes);
  // Derives the key with the record's own salt and iteration count, not the current constants, so
  // older records still verify; then compares without an early exit.
  return !key.empty() && platform::ConstantTimeEquals(key, hash->key);
}

std::string AdminPasswordProblem(std::string_view password) {
  if (password.size() < kMinAdminPassword) return std::string(kTooShort);
  if (password.size() > kMaxAdminPassword) return std::string(kTooLong);
  for (unsigned char c : password)
    if (c < 0x20 || c == 0x7f) return std::string(kControl);
  return {};
}

std::string ReadAdminPasswordHash() {
  std::optional<platform::File> file = platform::File::Open(AdminPasswordPath(), platform::File::kRead);
  if (!file) return {};
  // Makes a single read of at most 4096 bytes; a longer file is cut there and then fails
  // ParseStored.
  std::string text(kMaxFileBytes, '\0');
  long n = file->Read(text.data(), text.size());
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Text that does not parse counts as no password set.
  return ParseStored(text) ? text : std::string();
}

bool WriteAdminPassword(std::string_view password, std::string& error) {
  error = AdminPasswordProblem(password);
  if (!error.empty()) return false;
  std::string hash = HashAdminPassword(password);
  if (hash.empty()) {
    error = "the password could not be hashed";
    return false;
  }
  hash += "\n";
  std::string path = AdminPasswordPath(), temporary = path + kNewFileSuffix;
  std::optional<platform::File> file = platform::File::Open(
      temporary, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate | platform::File::kPrivate);
  // The hash is synced to the temporary file before the rename, so the real file holds either the
  // old record or the complete new one.
  bool written = file && file->WriteAll(hash.data(), hash.size()) && file->Sync();
  if (file) file->Close();
  if (written && platform::RenameFile(temporary, path)) return true;
  // On any failure the temporary file is removed and the existing password file is left as it was.
  platform::RemoveFile(temporary);
  error = "cannot write " + path;
  return false;
}

bool RemoveAdminPassword() {
  platform::RemoveFile(AdminPasswordPath());
  // Success is judged by the file being gone afterwards, so a file that was already absent also
  // counts.
  return !platform::FileExists(AdminPasswordPath());
}

std::string AdminSessions::Open(std::string_view passwordHash, SteadyTime now) {
  DropExpired(now);
  std::string token = Hex(RandomBytes(kTokenBytes));
  // Both timestamps start at now; the idle limit runs from used and the lifetime from opened.
  sessions_[token] = Session{std::string(passwordHash), now, now};
  return token;
}

bool AdminSessions::Valid(std::string_view token, std::string_view passwordHash, SteadyTime now) {
  DropExpired(now);
  auto found = sessions_.find(token);
  // An empty hash never validates, and a session opened under another hash fails here; this is how
  // a password change or removal ends sessions.
  if (found == sessions_.end() || passwordHash.empty() || found->second.passwordHash != passwordHash) return false;
  found->second.used = now;
  return true;
}

void AdminSessions::Close(std::string_view token) {
  auto found = sessions_.find(token);
  if (found != sessions_.end()) sessions_.erase(found);
}

void AdminSessions::DropExpired(SteadyTime now) {
  std::erase_if(sessions_, [now](const auto& entry) {
    // Drops a session idle longer than 30 minutes or older than 12 hours since login. It runs at
    // each Open and Valid call, but not at Close.
    return now - entry.second.used > kIdleLimit || now - entry.second.opened > kLifetime;
  });
}

}  // namespace webadmin
