// The IMAP commands on folders: SELECT, EXAMINE, CREATE, DELETE, RENAME,
// SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB, STATUS and APPEND.
#include <algorithm>
#include <set>

#include "core/Log.h"
#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"

namespace imap {
namespace {

constexpr const char* kOk = "OK";
constexpr const char* kNo = "NO";
constexpr const char* kBad = "BAD";
// Also splits folder names into parents in LIST, stops "%" in Matches, and is the one character
// CREATE strips from the end of a name.
constexpr char kSeparator = '.';
// SELECT lists these as the folder's flags; EXAMINE sends an empty PERMANENTFLAGS list, which
// tells the client no flag can be changed.
constexpr const char* kPermanentFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded";
// APPEND sends this only when the store reports kMailErrorNoFolder, so the client can CREATE the
// folder and try again.
constexpr const char* kTryCreate = "[TRYCREATE] No such mailbox";
constexpr const char* kAppendFailedLog = "APPEND failed: ";

// The folders every mailbox has, and what mail programs know them as.
constexpr struct {
  const char* name;
  const char* attribute;
} kSpecialUse[] = {{"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}};

// Exact, case-sensitive comparison against the four names: "Sent" gives "\Sent", while "sent" or
// "Sent.Old" give nullptr, so no special-use attribute.
const char* SpecialUse(const std::string& name) {
  for (const auto& special : kSpecialUse) {
    if (name == special.name) return special.attribute;
  }
  return nullptr;
}

// Every NO reply for a store failure gets its text here, from the error that GetLastMailError
// returned.
std::string FailureReply(int32_t error) { return folders::FailureText(error); }

// IMAP's wildcards: "*" matches anything, "%" anything but the separator.
// Matched row by row (no backtracking), so no pattern costs more than its
// length times the name's; patterns far longer than any name match none.
bool Matches(std::string_view pattern, std::string_view name) {
  // A longer pattern returns false before the two rows are allocated.
  constexpr size_t kMaxPattern = 1024;
  if (pattern.size() > kMaxPattern) return false;
  // previous[j] is nonzero when the pattern read so far matches the first j characters of the
  // name; previous[0] starts at 1 because the empty pattern matches the empty prefix.
  std::vector<char> previous(name.size() + 1, 0), current(name.size() + 1, 0);
  previous[0] = 1;
  for (char p : pattern) {
    const bool star = p == '*', percent = p == '%';
    // Only a wildcard can match zero characters, so a literal character clears the first entry of
    // the row.
    current[0] = (star || percent) && previous[0];
    for (size_t j = 1; j <= name.size(); ++j) {
      if (star) {
        current[j] = previous[j] || current[j - 1];
      } else if (percent) {
        // "%" extends a match one character at a time, but not over a '.'. Example: "a%" on "a.b"
        // dies at the dot, while "a*" matches all of it.
        current[j] = previous[j] || (current[j - 1] && name[j - 1] != kSeparator);
      } else {
        current[j] = previous[j - 1] && name[j - 1] == p;
      }
    }
    // After the swap, previous holds the row for the pattern read so far; current is overwritten
    // in full on the next pass.
    std::swap(previous, current);
  }
  return previous[name.size()] != 0;
}

// INBOX matches in any case, as its name does.
bool MatchesName(const std::string& pattern, const std::string& name) {
  // Only the name INBOX gets this treatment. The first five characters of the pattern are
  // upper-cased if they spell inbox in any case, e.g. "Inbox*" becomes "INBOX*", and the rest of
  // the pattern is left as it was.
  if (name == "INBOX") {
    std::string upper = pattern;
    if (upper.size() >= 5) {
      std::string head = upper.substr(0, 5);
      std::transform(head.begin(), head.end(), head.begin(), ::toupper);
      if (head == "INBOX") upper.replace(0, 5, "INBOX");
    }
    return Matches(upper, name);
  }
  return Matches(pattern, name);
}

// Values go out in the order the client asked for them; an unknown item is skipped by the
// continue. CommandStatus has already refused such items.
void SendStatus(ImapConnection& c, const std::string& name, const std::vector<std::string>& items,
                const FolderStatus& status) {
  std::string values;
  for (const std::string& item : items) {
    uint64_t value = 0;
    if (item == "MESSAGES") value = status.Messages;
    else if (item == "RECENT") value = status.Recent;
    else if (item == "UIDNEXT") value = status.UidNext;
    else if (item == "UIDVALIDITY") value = status.UidValidity;
    else if (item == "UNSEEN") value = status.Unseen;
    else continue;
    if (!values.empty()) values += " ";
    values += item + " " + std::to_string(value);
  }
  Send(c, "* STATUS " + ImapString(name) + " (" + values + ")\r\n");
}

// An empty item list passes and yields "* STATUS name ()".
bool ValidStatusItems(const std::vector<std::string>& items) {
  static const std::set<std::string> kItems{"MESSAGES", "RECENT", "UIDNEXT", "UIDVALIDITY", "UNSEEN"};
  return std::all_of(items.begin(), items.end(), [](const std::string& item) { return kItems.count(item) != 0; });
}

}  // namespace

// A failed SELECT leaves no folder selected (RFC 3501).
void CommandSelect(ImapConnection& c, const Command& command) {
  const bool examine = command.name == "EXAMINE";
  // The view and state are cleared before the store is asked, so any early return below leaves the
  // session Authenticated with no folder.
  c.view.reset();
  c.state = SessionState::kAuthenticated;
  FolderStatus status{};
  status.Size = sizeof status;
  // SELECT passes true and EXAMINE false; any nonzero result is a failure whose cause
  // GetLastMailError gives.
  if (SelectFolder(c.mailbox.Get(), command.strings[0].c_str(), !examine, &status) != 0) {
    return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  }
  const std::optional<std::vector<Listed>> listing = folders::Listing(c);
  if (!listing) return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  // The view is built from the folder listing and the status's RecentFrom, and is marked read-only
  // for EXAMINE.
  c.view.emplace(*listing, status.RecentFrom, examine);
  c.state = SessionState::kSelected;
  c.selectedName = command.strings[0];
  size_t recent = 0;
  std::optional<size_t> firstUnseen;
  for (size_t i = 0; i < c.view->Count(); ++i) {
    if (c.view->Recent(i)) ++recent;
    // firstUnseen holds a view index; the UNSEEN response converts it with Seq, so index 0 is sent
    // as that message's sequence number.
    if (!firstUnseen && !(c.view->At(i).flags & kSeen)) firstUnseen = i;
  }
  std::string reply = "* FLAGS (" + std::string(kPermanentFlags) + ")\r\n* OK [PERMANENTFLAGS (" +
                      (examine ? std::string() : std::string(kPermanentFlags)) + ")] Flags permitted\r\n* " +
                      std::to_string(c.view->Count()) + " EXISTS\r\n* " + std::to_string(recent) + " RECENT\r\n";
  if (firstUnseen) reply += "* OK [UNSEEN " + std::to_string(c.view->Seq(*firstUnseen)) + "] First unseen\r\n";
  reply += "* OK [UIDVALIDITY " + std::to_string(status.UidValidity) + "] UIDs valid\r\n* OK [UIDNEXT " +
           std::to_string(status.UidNext) + "] Predicted next UID\r\n";
  Send(c, reply);
  Tagged(c, command.tag, kOk, examine ? "[READ-ONLY] EXAMINE completed" : "[READ-WRITE] SELECT completed");
}

void CommandCreate(ImapConnection& c, const Command& command) {
  std::string name = command.strings[0];
  // A trailing separator asks for a folder meant to hold folders: here every
  // folder may.
  if (!name.empty() && name.back() == kSeparator) name.pop_back();
  if (CreateFolder(c.mailbox.Get(), name.c_str()) != 0) return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  Complete(c, command, kOk, "CREATE completed");
}

void CommandDelete(ImapConnection& c, const Command& command) {
  if (DeleteFolder(c.mailbox.Get(), command.strings[0].c_str()) != 0) {
    return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  }
  Complete(c, command, kOk, "DELETE completed");
}

void CommandRename(ImapConnection& c, const Command& command) {
  if (RenameFolder(c.mailbox.Get(), command.strings[0].c_str(), command.strings[1].c_str()) != 0) {
    return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  }
  Complete(c, command, kOk, "RENAME completed");
}

void CommandSubscribe(ImapConnection& c, const Command& command) {
  const bool subscribe = command.name == "SUBSCRIBE";
  if (SubscribeFolder(c.mailbox.Get(), command.strings[0].c_str(), subscribe) != 0) {
    return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  }
  Complete(c, command, kOk, command.name + " completed");
}

// LIST and LSUB. LIST takes LIST-EXTENDED's SUBSCRIBED and SPECIAL-USE
// selections and RETURN (SUBSCRIBED CHILDREN SPECIAL-USE); children and
// special use are always told. A folder whose parent is missing (made by
// another program) shows its parent as \Noselect.
void CommandList(ImapConnection& c, const Command& command) {
  const bool lsub = command.name == "LSUB";
  const std::string& reference = command.strings[0];
  const auto wants = [&](const std::vector<std::string>& options, const char* option) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  // LSUB always lists subscribed names only; LIST does so when SUBSCRIBED appears among its
  // selection atoms.
  const bool onlySubscribed = lsub || wants(command.atoms, "SUBSCRIBED");
  const bool onlySpecial = wants(command.atoms, "SPECIAL-USE");
  const bool showSubscribed = !lsub && (onlySubscribed || wants(command.returnOptions, "SUBSCRIBED"));
  // A second string that is empty, as in LIST "" "", asks only for the separator and the root, so
  // no folder is listed.
  if (command.strings.size() == 2 && command.strings[1].empty()) {  // the hierarchy separator
    Send(c, std::string("* ") + command.name + " (\\Noselect) \".\" \"\"\r\n");
    return Complete(c, command, kOk, command.name + " completed");
  }
  const std::vector<std::string> names = folders::Names(c, false);
  const std::vector<std::string> subscribedNames = folders::Names(c, true);
  const std::set<std::string> existing(names.begin(), names.end());
  const std::set<std::string> subscribed(subscribedNames.begin(), subscribedNames.end());
  // When not limited to subscriptions, every parent prefix of an existing name becomes a
  // candidate: "A.B.C" adds "A" and "A.B", and any of these missing from the store is shown below
  // as \Noselect.
  std::set<std::string> candidates(onlySubscribed ? subscribed : existing);
  for (const std::string& name : names) {
    for (size_t dot = name.find(kSeparator); dot != std::string::npos; dot = name.find(kSeparator, dot + 1)) {
      if (!onlySubscribed) candidates.insert(name.substr(0, dot));
    }
  }
  std::string reply;
  // Each pattern after the reference is joined to the reference and matched on its own, and its
  // replies are appended to one buffer that is sent once.
  for (size_t p = 1; p < command.strings.size(); ++p) {
    const std::string pattern = reference + command.strings[p];
    // INBOX first, as mail programs show it.
    std::vector<std::string> ordered(candidates.begin(), candidates.end());
    std::stable_partition(ordered.begin(), ordered.end(), [](const std::string& name) { return name == "INBOX"; });
    for (const std::string& name : ordered) {
      if (!MatchesName(pattern, name)) continue;
      const char* special = SpecialUse(name);
      if (onlySpecial && !special) continue;
      std::vector<std::string> attributes;
      const bool exists = existing.count(name) != 0;
      // A subscribed name with no folder behind it is \NonExistent; a parent that only LIST
      // supplied is \Noselect.
      if (!exists) attributes.push_back(onlySubscribed ? "\\NonExistent" : "\\Noselect");
      if (!lsub && exists) {
        // A child must begin with the name followed by '.', so "Work.2024" counts for "Work" and
        // "Workshop" does not.
        const bool children = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
          return other.size() > name.size() + 1 && other.compare(0, name.size(), name) == 0 && other[name.size()] == kSeparator;
        });
        attributes.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
      }
      if (showSubscribed && subscribed.count(name)) attributes.push_back("\\Subscribed");
      // Special-use attributes are left out of LSUB replies, as are the children attributes above.
      if (special && !lsub) attributes.push_back(special);
      std::string list;
      for (const std::string& attribute : attributes) list += (list.empty() ? "" : " ") + attribute;
      reply += "* " + command.name + " (" + list + ") \".\" " + ImapString(name) + "\r\n";
    }
  }
  Send(c, reply);
  Complete(c, command, kOk, command.name + " completed");
}

void CommandStatus(ImapConnection& c, const Command& command) {
  // Unknown items are refused as BAD before the store is touched.
  if (!ValidStatusItems(command.atoms)) return Tagged(c, command.tag, kBad, "Unknown STATUS item");
  FolderStatus status{};
  status.Size = sizeof status;
  if (GetFolderStatus(c.mailbox.Get(), command.strings[0].c_str(), &status) != 0) {
    return Tagged(c, command.tag, kNo, FailureReply(GetLastMailError()));
  }
  SendStatus(c, command.strings[0], command.atoms, status);
  Complete(c, command, kOk, "STATUS completed");
}

// The message arrived in the spool file; the store takes it from there.
void CommandAppend(ImapConnection& c, const Command& command) {
  if (c.spoolFailed) return Tagged(c, command.tag, kNo, "[SERVERBUG] The message could not be kept");
  std::optional<platform::TempFile> empty;
  // With no spool, no literal byte was written, so an empty temporary file stands for a
  // zero-length message.
  if (!c.spool) empty = platform::TempFile::Create("Imap");  // a message of no bytes
  const platform::TempFile* file = c.spool ? &*c.spool : empty ? &*empty : nullptr;
  if (!file) return Tagged(c, command.tag, kNo, "[SERVERBUG] The message could not be kept");
  uint32_t uid = 0, validity = 0;
  if (AppendMessage(c.mailbox.Get(), command.strings[0].c_str(), file->Handle().Fd(), command.flags,
                    command.dateTime.value_or(0) > 0 ? *command.dateTime : 0, &uid, &validity) != 0) {
    const int32_t error = GetLastMailError();
    Log(c, kAppendFailedLog + Printable(command.strings[0]) + " " + FailureReply(error));
    return Tagged(c, command.tag, kNo, error == kMailErrorNoFolder ? kTryCreate : FailureReply(error));
  }
  // The UID validity and UID that the store returned go back in the APPENDUID response code.
  Complete(c, command, kOk, "[APPENDUID " + std::to_string(validity) + " " + std::to_string(uid) + "] APPEND completed");
}

}  // namespace imap
