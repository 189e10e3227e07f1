/*
 * Turns folder names into Maildir++ directories and back, and message flags into file-name letters
 * and back, with no state of its own. Client names pass through Canonical, and OnDisk puts
 * directory names through the same check, so a folder is listed only under the spelling Canonical
 * gives it. MailBoxUsage builds on that listing. Disk failures give an empty list or false, never
 * an exception.
 */
#include "mailbox/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mailbox/Fd.h"
#include "mailbox/Maildir.h"

namespace mailbox::folders {
namespace {

constexpr const char* kMarker = "/maildirfolder";
constexpr std::string_view kInfo = ":2,";

// Letters of the info part in ASCII order, and their flags.
constexpr struct {
  char letter;
  uint32_t flag;
} kLetters[] = {{'D', kDraft}, {'F', kFlagged}, {'P', kForwarded}, {'R', kAnswered}, {'S', kSeen}, {'T', kDeleted}};

bool IsNameByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7f && c != '/' && c != '*' && c != '%' && c != '\\' && c != '"';
}

bool EqualsInbox(std::string_view part) {
  if (part.size() != kInbox.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    // Clearing bit 0x20 folds a lower-case letter onto its capital, so "inbox" and "InBox" both
    // match.
    if ((part[i] & ~0x20) != kInbox[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Canonical(std::string_view name) {
  if (name.empty() || name.size() > kMaxFolderName) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), IsNameByte)) return std::nullopt;
  if (name.front() == kSeparator || name.back() == kSeparator) return std::nullopt;
  // This also refuses empty parts: with the separator checks above, "a..b" is the only way a part
  // could be empty.
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  std::string canonical(name);
  const size_t first = name.find(kSeparator);
  // Only the first part is compared, so "inbox.Work" becomes "INBOX.Work" while "Work.inbox" stays
  // as given. With no separator, find gives npos and the whole name is compared.
  if (EqualsInbox(name.substr(0, first))) canonical.replace(0, kInbox.size(), kInbox);
  return canonical;
}

std::string Directory(const std::string& mailboxDir, std::string_view folder) {
  // Directory("/m", "INBOX") is "/m", and "a.b" is "/m/.a.b".
  if (folder == kInbox) return mailboxDir;
  return mailboxDir + "/." + std::string(folder);
}

std::vector<std::string> OnDisk(const std::string& mailboxDir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(mailboxDir.c_str());
  if (!stream) return names;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] != '.') continue;
    const std::string_view name(entry->d_name + 1);
    const auto canonical = Canonical(name);
    // The entries "." and ".." become "" and ".", which Canonical refuses. A name it would change,
    // such as ".inbox.x", is skipped, and so is INBOX itself.
    if (!canonical || *canonical != name || *canonical == kInbox) continue;
    struct stat info {};
    const std::string cur = mailboxDir + "/" + entry->d_name + "/cur";
    // Only a directory holding cur/ counts as a folder.
    if (::stat(cur.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

maildir::Usage MailBoxUsage(const std::string& mailboxDir) {
  maildir::Usage total = maildir::TotalUsage(mailboxDir);
  for (const std::string& folder : OnDisk(mailboxDir)) {
    const maildir::Usage usage = maildir::TotalUsage(Directory(mailboxDir, folder));
    total.size += usage.size;
    total.messages += usage.messages;
  }
  return total;
}

bool MakeFolder(const std::string& dir) {
  if (!maildir::Ensure(dir)) return false;
  // There is no O_EXCL, so an existing marker is fine. The descriptor is closed when marker goes
  // out of scope.
  maildir::Fd marker(::open((dir + kMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return marker.Valid();
}

std::vector<std::string> Parents(std::string_view folder) {
  std::vector<std::string> parents;
  // Each separator ends one parent: "a.b.c" stops at 1 and 3, giving "a" and "a.b". A name with no
  // separator has no parents.
  for (size_t at = folder.find(kSeparator); at != std::string_view::npos; at = folder.find(kSeparator, at + 1)) {
    parents.emplace_back(folder.substr(0, at));
  }
  return parents;
}

bool IsInside(std::string_view child, std::string_view folder) {
  // At least one byte must follow the separator, so "a." and "ab" are not inside "a", and no
  // folder is inside itself.
  return child.size() > folder.size() + 1 && child.substr(0, folder.size()) == folder &&
         child[folder.size()] == kSeparator;
}

uint32_t FlagsOf(std::string_view name) {
  const size_t info = name.find(kInfo);
  if (info == std::string_view::npos) return 0;
  uint32_t flags = 0;
  // Letters after ":2," are matched against the table; others and repeats change nothing. For
  // example, "x:2,RSa" gives kAnswered|kSeen, 0x03.
  for (char c : name.substr(info + kInfo.size())) {
    for (const auto& letter : kLetters) {
      if (c == letter.letter) flags |= letter.flag;
    }
  }
  return flags;
}

std::string WithFlags(std::string_view name, uint32_t flags) {
  std::string letters;
  const size_t info = name.find(kInfo);
  if (info != std::string_view::npos) {
    for (char c : name.substr(info + kInfo.size())) {
      const bool ours = std::any_of(std::begin(kLetters), std::end(kLetters),
                                    [c](const auto& letter) { return letter.letter == c; });
      // Commas and known letters are dropped here, so only the requested flags come back, while
      // unknown letters survive.
      if (!ours && c != ',') letters += c;
    }
  }
  for (const auto& letter : kLetters) {
    if (flags & letter.flag) letters += letter.letter;
  }
  // Example: "m:2,SaX" with kSeen|kFlagged keeps "aX", adds "F" and "S", and sorts them to "FSXa".
  std::sort(letters.begin(), letters.end());
  return std::string(maildir::BaseName(name)) + std::string(kInfo) + letters;
}

}  // namespace mailbox::folders
