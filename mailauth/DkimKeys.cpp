/*
 * Keeps each hosted domain's DKIM private keys as PEM files under a per-domain directory, with a
 * text file listing the active selectors and an optional marker file that turns signing off.
 * Rotate writes fresh RSA and Ed25519 keys and then replaces the active list. ActiveKeys and
 * SigningKeys both read that list back: the first for publishing, the second for signing, with
 * parsed keys cached per domain under a mutex until the list's text changes. WireSigner feeds a
 * wire-form message through a reader and asks the store for keys only once the header shows a
 * hosted author domain. A single process-wide store is held behind SetActiveKeyStore and
 * ActiveKeyStore.
 */
#include "mailauth/DkimKeys.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/TextUtil.h"
#include "dns/DnsPacket.h"
#include "platform/Files.h"

namespace mailauth {
namespace {

constexpr char kActiveFile[] = "active";
constexpr char kOffFile[] = "off";
constexpr char kKeyExtension[] = ".pem";
// Largest number of bytes ReadSmallFile takes from a key or active file.
constexpr size_t kMaxKeyFile = 64 * 1024;

// The function-local static is built on first call; SetActiveKeyStore replaces what it holds.
std::unique_ptr<DkimKeyStore>& Active() {
  static std::unique_ptr<DkimKeyStore> store;
  return store;
}

// Makes a single ReadAt from offset 0 into a buffer of kMaxKeyFile bytes, then shrinks the string
// to the count returned. A failed open or a negative count gives nullopt.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto file = platform::File::Open(path, platform::File::kRead);
  if (!file) return std::nullopt;
  std::string text(kMaxKeyFile, '\0');
  long n = file->ReadAt(text.data(), text.size(), 0);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// Written whole under another name and renamed into place: a reader sees
// the old file or the new one, never half of one.
bool WritePrivateFile(const std::string& path, std::string_view text) {
  // The temporary name sits beside the target so the rename stays in the same directory.
  std::string temporary = path + ".new";
  auto file = platform::File::Open(temporary, platform::File::kWrite | platform::File::kCreate |
                                                  platform::File::kTruncate | platform::File::kPrivate);
  if (!file) return false;
  // Sync runs before the rename so the new name never points at data not yet on disk.
  bool written = file->WriteAll(text.data(), text.size()) && file->Sync();
  file->Close();
  if (written && platform::RenameFile(temporary, path)) return true;
  // On any failure the temporary is removed and the old file, if any, is left untouched.
  platform::RemoveFile(temporary);
  return false;
}

// Splits on '\n', drops one trailing '\r' from each line and skips empty lines. For example
// "a\r\n\nb" gives {"a", "b"}.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Lets through 1 to 63 bytes of lower-case letters, digits, '-' and '_'. With no '.' or '/', a
// selector can only name a file directly inside the domain's directory.
bool UsableSelector(std::string_view selector) {
  return !selector.empty() && selector.size() <= 63 &&
         std::all_of(selector.begin(), selector.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Formats the UTC day of now as 'k' plus four year digits, then two month digits and two day
// digits. Rotate then adds "r" or "e" to this.
std::string DatePart(int64_t now) {
  time_t when = static_cast<time_t>(now);
  struct tm utc {};
  gmtime_r(&when, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "k%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return text;
}

}  // namespace

// Strips trailing slashes and keeps everything up to and including the last '/'. For example
// "/srv/mail/store/" gives "/srv/mail/DKIM/", a bare "store" gives "DKIM/", and "/" gives
// "/DKIM/".
std::string DkimKeyDirectory(const std::string& storeDirectory) {
  std::string dir = storeDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  return parent + kDkimDirectoryName + "/";
}

// The leading-dot and ".." checks, together with the character set (no '/'), keep the name to a
// single path component that cannot step outside the key directory.
bool UsableDomainName(std::string_view domain) {
  return !domain.empty() && domain.front() != '.' && domain.find("..") == std::string_view::npos &&
         dns::AbsoluteName(domain).has_value() && std::all_of(domain.begin(), domain.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
         });
}

std::string KeyRecordText(const PublishedKey& key) {
  // Any type other than kRsa is written as ed25519.
  return std::string("v=DKIM1; k=") + (key.type == KeyType::kRsa ? "rsa" : "ed25519") + "; p=" + key.publicKey;
}

DkimKeyStore::DkimKeyStore(std::string directory) : directory_(std::move(directory)) {
  // The trailing '/' lets DomainDir join the parts by plain concatenation. An empty directory
  // stays empty, which makes the paths relative.
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

std::string DkimKeyStore::DomainDir(const std::string& domain) const { return directory_ + domain + "/"; }

// Unreadable or missing active files give no selectors. Lines that fail UsableSelector are dropped
// silently.
std::vector<std::string> DkimKeyStore::ActiveSelectors(const std::string& domain) const {
  if (!UsableDomainName(domain)) return {};
  std::optional<std::string> text = ReadSmallFile(DomainDir(domain) + kActiveFile);
  if (!text) return {};
  std::vector<std::string> selectors;
  for (const std::string& line : Lines(*text))
    if (UsableSelector(line)) selectors.push_back(line);
  return selectors;
}

// Both key files are written before the active list is replaced. If the Ed25519 key fails, the new
// RSA file stays on disk but the old active list still holds.
bool DkimKeyStore::Rotate(const std::string& domain, int64_t now, std::string& error) {
  if (!UsableDomainName(domain)) {
    error = "\"" + domain + "\" is not a domain name keys can be made for";
    return false;
  }
  // The parent directory has to exist before the domain's subdirectory can be made.
  if (!platform::MakePrivateDirectory(directory_) || !platform::MakePrivateDirectory(DomainDir(domain))) {
    error = "cannot make the key directory " + DomainDir(domain);
    return false;
  }
  std::string active;
  for (KeyType type : {KeyType::kRsa, KeyType::kEd25519}) {
    std::string base = DatePart(now) + (type == KeyType::kRsa ? "r" : "e");
    std::string selector = base;
    // Takes the bare base first, then base2, base3 and so on, until a name has no .pem file. For
    // example, a second rotation on the same day gives kYYYYMMDDr2 after kYYYYMMDDr.
    for (int n = 2; platform::FileExists(DomainDir(domain) + selector + kKeyExtension); ++n)
      selector = base + std::to_string(n);
    std::optional<PrivateKey> key = PrivateKey::Generate(type);
    if (!key || !WritePrivateFile(DomainDir(domain) + selector + kKeyExtension, key->Pem())) {
      error = "cannot make or write the key " + DomainDir(domain) + selector + kKeyExtension;
      return false;
    }
    // The new list has only the two new selectors. Older key files stay on disk but are no longer
    // active.
    active += selector + "\n";
  }
  if (!WritePrivateFile(DomainDir(domain) + kActiveFile, active)) {
    error = "cannot write " + DomainDir(domain) + kActiveFile;
    return false;
  }
  return true;
}

// made is true only when Rotate ran here and succeeded. A domain that already has at least one
// readable active key returns true with made false.
bool DkimKeyStore::EnsureKeys(const std::string& domain, int64_t now, std::string& error, bool& made) {
  made = false;
  if (!ActiveKeys(domain).empty()) return true;
  made = Rotate(domain, now, error);
  return made;
}

bool DkimKeyStore::SetSigning(const std::string& domain, bool on, std::string& error) {
  if (!UsableDomainName(domain)) {
    error = "\"" + domain + "\" is not a domain name";
    return false;
  }
  std::string off = DomainDir(domain) + kOffFile;
  if (on) {
    // The result of the removal is not checked, so turning signing on reports success even when
    // there was no off file.
    platform::RemoveFile(off);
    return true;
  }
  if (!platform::MakePrivateDirectory(directory_) || !platform::MakePrivateDirectory(DomainDir(domain)) ||
      !WritePrivateFile(off, "signing is off for this domain (kestctl dkim on DOMAIN)\n")) {
    error = "cannot write " + off;
    return false;
  }
  return true;
}

bool DkimKeyStore::SigningOn(const std::string& domain) const {
  return UsableDomainName(domain) && !platform::FileExists(DomainDir(domain) + kOffFile);
}

std::vector<PublishedKey> DkimKeyStore::ActiveKeys(const std::string& domain) const {
  std::vector<PublishedKey> keys;
  for (const std::string& selector : ActiveSelectors(domain)) {
    std::optional<std::string> pem = ReadSmallFile(DomainDir(domain) + selector + kKeyExtension);
    std::optional<PrivateKey> key = pem ? PrivateKey::FromPem(*pem) : std::nullopt;
    if (key) keys.push_back({selector, key->Type(), key->PublicKeyText()});
  }
  return keys;
}

// The active file is read before the lock is taken, so that file read happens outside the lock.
// The cache is rebuilt only when this text differs from the text the cache was built from.
DkimKeyStore::Signing DkimKeyStore::SigningKeys(const std::string& domain) {
  Signing signing;
  if (!SigningOn(domain)) return signing;
  std::optional<std::string> active = ReadSmallFile(DomainDir(domain) + kActiveFile);
  if (!active) return signing;
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty entry on first use. Its null keys pointer forces the build below.
  Cached& cached = cache_[domain];
  if (!cached.keys || cached.active != *active) {
    auto keys = std::make_shared<std::vector<PrivateKey>>();
    std::vector<std::string> selectors;
    for (const std::string& selector : Lines(*active)) {
      // Unusable selectors and unreadable or unparsable key files are skipped, so signing goes
      // ahead with whatever keys do load.
      if (!UsableSelector(selector)) continue;
      std::optional<std::string> pem = ReadSmallFile(DomainDir(domain) + selector + kKeyExtension);
      std::optional<PrivateKey> key = pem ? PrivateKey::FromPem(*pem) : std::nullopt;
      if (!key) continue;
      keys->push_back(std::move(*key));
      selectors.push_back(selector);
    }
    // keys and selectors are pushed together, so index i of one matches index i of the other,
    // which is what the loop below relies on.
    cached = Cached{*active, std::move(keys), std::move(selectors)};
  }
  // The caller's shared owner keeps the vector alive even if a later call replaces the cache
  // entry, so the raw pointers taken below stay valid for the life of the Signing.
  signing.owner = cached.keys;
  for (size_t i = 0; i < cached.keys->size(); ++i) signing.keys.push_back({cached.selectors[i], &(*cached.keys)[i]});
  return signing;
}

WireSigner::WireSigner(std::function<bool(const std::string&)> hosted, DkimKeyStore& keys, int64_t now)
    : hosted_(std::move(hosted)), keys_(keys), now_(now) {
  // Runs when the reader has the header. A header that is too long, or one with no usable author
  // domain, leaves signing_ empty, and wanted_ then turns false.
  reader_.OnHeader([this] {
    std::string problem;
    std::optional<std::string> from = reader_.HeaderTooLong() ? std::nullopt : AuthorDomain(reader_.Header(), problem);
    if (from && hosted_(*from)) signing_ = keys_.SigningKeys(*from);
    domain_ = from.value_or("");
    wanted_ = !signing_.keys.empty();
  });
  reader_.OnBody([this](std::string_view bytes) { body_.Feed(bytes); });
}

void WireSigner::Feed(std::string_view wire) {
  // Once wanted_ is false, bytes are dropped without reaching the reader or the body hasher.
  if (wanted_) reader_.FeedWire(wire);
}

std::string WireSigner::Finish() {
  if (!wanted_) return {};
  reader_.Finish();
  // The header callback may not have run, for example with a message that never completed its
  // header, so the key list is checked again here.
  if (signing_.keys.empty()) return {};
  return SignHeader(reader_.Header(), body_.Finish(), domain_, signing_.keys, now_);
}

void SetActiveKeyStore(std::unique_ptr<DkimKeyStore> store) { Active() = std::move(store); }
DkimKeyStore* ActiveKeyStore() { return Active().get(); }

}  // namespace mailauth
