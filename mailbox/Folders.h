// Folders of a mailbox, laid out as Maildir++: INBOX is the mailbox's own
// Maildir, every other folder a Maildir in a subdirectory named "." + its
// name ("a.b" is the folder b inside a), holding the "maildirfolder" marker.
// Messages keep their flags in their file names' info part (":2,FS"), the
// way other Maildir tools write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/Maildir.h"

namespace mailbox::folders {

inline constexpr std::string_view kInbox = "INBOX";
inline constexpr char kSeparator = '.';
inline constexpr size_t kMaxFolderName = 200;
// Folders made for every mailbox, for the mail programs' sent, draft,
// deleted and junk mail.
inline constexpr std::string_view kSpecialFolders[] = {"Sent", "Drafts", "Trash", "Junk"};

// Message flags as the library's interface numbers them.
enum Flag : uint32_t {
  kSeen = 0x01,
  kAnswered = 0x02,
  kFlagged = 0x04,
  kDeleted = 0x08,
  kDraft = 0x10,
  kForwarded = 0x20,
};
inline constexpr uint32_t kAllFlags = 0x3f;

// A folder name as a client gives it, checked and made canonical: INBOX in
// any case is "INBOX" (also as the first part of a longer name); nullopt
// when the name cannot be a folder's (empty parts, a leading or trailing
// separator, "/", wildcards, control or 8-bit bytes, too long).
std::optional<std::string> Canonical(std::string_view name);
// The folder's Maildir.
std::string Directory(const std::string& mailboxDir, std::string_view folder);
// The folders other than INBOX that exist on disk, by name.
std::vector<std::string> OnDisk(const std::string& mailboxDir);
// The messages of every folder of a mailbox: their count and bytes on disk.
maildir::Usage MailBoxUsage(const std::string& mailboxDir);
// Creates the folder's Maildir (and its marker); true when it exists after.
bool MakeFolder(const std::string& dir);
// The parents a name implies: "a.b.c" gives "a" and "a.b".
std::vector<std::string> Parents(std::string_view folder);
// Whether child lies inside folder ("a.b" in "a").
bool IsInside(std::string_view child, std::string_view folder);

// The flags of a file name's info part; other letters are not flags.
uint32_t FlagsOf(std::string_view name);
// The name with these flags in its info part (":2," and the letters in
// ASCII order); letters this store does not know are kept.
std::string WithFlags(std::string_view name, uint32_t flags);

}  // namespace mailbox::folders
