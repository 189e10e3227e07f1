// The IMAP commands on the selected folder's messages (FETCH and SEARCH
// have files of their own): CLOSE, UNSELECT, EXPUNGE, UID EXPUNGE, STORE,
// COPY, MOVE, and IDLE; and how a session learns what changed in its
// folder.
#include <algorithm>

#include "core/SendQueue.h"
#include "core/TextUtil.h"
#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"

namespace imap {
namespace {

constexpr const char* kOk = "OK";
constexpr const char* kNo = "NO";
constexpr const char* kBad = "BAD";
constexpr const char* kReadOnly = "[READ-ONLY] The mailbox is open read-only";
constexpr const char* kTryCreate = "[TRYCREATE] No such mailbox";
constexpr const char* kIdling = "+ idling\r\n";
constexpr const char* kIdleEnded = "IDLE terminated";
constexpr const char* kIdleExpectedDone = "Expected DONE";
constexpr const char* kNothingCopied = "No messages";

// Non-UID FETCH, STORE and SEARCH must not be followed by untagged EXPUNGE responses, since the
// client's sequence numbers would shift under it; every UID form and every other command may carry
// them.
bool AllowsExpunge(const Command& command) {
  return command.uid || (command.name != "FETCH" && command.name != "STORE" && command.name != "SEARCH");
}

// "1:3,7" for a list of UIDs in ascending order.
std::string UidSet(const std::vector<uint32_t>& uids) {
  std::string text;
  // Each pass extends j over a run of consecutive UIDs and writes the run as one range: {1,2,3,7}
  // gives 1:3, then ,7. An empty list gives an empty string, and a repeated UID breaks the run,
  // giving 5,5.
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(uids[i]);
    if (j > i) text += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return text;
}

// The UIDs of the view's messages that carry \Deleted; with only, of
// those in the set.
std::vector<uint32_t> DeletedUids(const FolderView& view, const SequenceSet* only) {
  std::vector<uint32_t> uids;
  for (size_t i = 0; i < view.Count(); ++i) {
    const ViewMessage& message = view.At(i);
    if (message.gone || !(message.flags & kDeleted)) continue;
    if (only && !only->Contains(message.uid, view.HighestUid())) continue;
    uids.push_back(message.uid);
  }
  return uids;
}

void Deselect(ImapConnection& c) {
  // The mailbox side is deselected with empty arguments, then the view and name are dropped and
  // the session falls back to the authenticated state.
  SelectFolder(c.mailbox.Get(), nullptr, 0, nullptr);
  c.view.reset();
  c.selectedName.clear();
  c.state = SessionState::kAuthenticated;
}

}  // namespace

void UpdateView(ImapConnection& c, bool allowExpunge) {
  if (!c.view) return;
  // The folder is listed only when FolderChanged reports 1, or when expunges may be told and the
  // view still holds messages marked gone.
  if (FolderChanged(c.mailbox.Get()) != 1 && !(allowExpunge && c.view->HasGone())) return;
  const std::optional<std::vector<Listed>> listing = folders::Listing(c);
  // A failed listing leaves the view unchanged and sends nothing.
  if (!listing) return;
  const std::string responses = c.view->Update(*listing, allowExpunge);
  if (!responses.empty()) Send(c, responses);
}

void Complete(ImapConnection& c, const Command& command, std::string_view status, std::string_view text) {
  // Pending folder changes go out before the tagged line; only a selected session has a view to
  // update.
  if (c.state == SessionState::kSelected) UpdateView(c, AllowsExpunge(command));
  Tagged(c, command.tag, status, text);
}

// CLOSE removes the messages marked \Deleted without telling; UNSELECT
// leaves them.
void CommandClose(ImapConnection& c, const Command& command) {
  // On a read-only folder CLOSE removes nothing but still deselects. The expunge result is not
  // checked, and Tagged is used rather than Complete, so no EXPUNGE responses are sent.
  if (command.name == "CLOSE" && !c.view->ReadOnly()) {
    const std::vector<uint32_t> uids = DeletedUids(*c.view, nullptr);
    if (!uids.empty()) ExpungeMessages(c.mailbox.Get(), uids.data(), static_cast<int32_t>(uids.size()));
  }
  Deselect(c);
  Tagged(c, command.tag, kOk, command.name + " completed");
}

// EXPUNGE, and UID EXPUNGE for the messages of its set only (UIDPLUS).
void CommandExpunge(ImapConnection& c, const Command& command) {
  if (c.view->ReadOnly()) return Tagged(c, command.tag, kNo, kReadOnly);
  const std::vector<uint32_t> uids = DeletedUids(*c.view, command.uid ? &command.sequence : nullptr);
  // ExpungeMessages is called only when something carries \Deleted; a negative result becomes NO
  // with the mail layer's error text.
  if (!uids.empty() && ExpungeMessages(c.mailbox.Get(), uids.data(), static_cast<int32_t>(uids.size())) < 0) {
    return Tagged(c, command.tag, kNo, folders::FailureText(GetLastMailError()));
  }
  // Complete announces the removals through UpdateView before the tagged OK.
  Complete(c, command, kOk, command.uid ? "UID EXPUNGE completed" : "EXPUNGE completed");
}

// +FLAGS, -FLAGS and FLAGS; every message's new flags are told unless
// .SILENT (and with its UID after UID STORE).
void CommandStore(ImapConnection& c, const Command& command) {
  if (c.view->ReadOnly()) return Tagged(c, command.tag, kNo, kReadOnly);
  std::string responses;
  bool failed = false;
  for (size_t index : c.view->Select(command.sequence, command.uid)) {
    const ViewMessage& message = c.view->At(index);
    // Plain FLAGS replaces the set, +FLAGS ors it in and -FLAGS masks it out. For example, a
    // message with \Seen and \Deleted given -FLAGS (\Deleted) ends with \Seen alone.
    uint32_t flags = command.flags;
    if (command.storeMode == Command::StoreMode::kAdd) flags = message.flags | command.flags;
    if (command.storeMode == Command::StoreMode::kRemove) flags = message.flags & ~command.flags;
    // Unchanged flags skip the mailbox write but are still reported unless .SILENT.
    if (flags != message.flags) {
      // A failed write keeps the view's flags and drops that message's FETCH line; the command
      // then ends with NO.
      if (SetMessageFlags(c.mailbox.Get(), message.uid, flags) != 0) {
        failed = true;
        continue;
      }
      c.view->SetFlags(index, flags);
    }
    if (command.silent) continue;
    responses += "* " + std::to_string(c.view->Seq(index)) + " FETCH (FLAGS " + c.view->FlagList(index);
    if (command.uid) responses += " UID " + std::to_string(message.uid);
    responses += ")\r\n";
  }
  // The FETCH lines are sent before Complete, so any folder updates follow them.
  Send(c, responses);
  if (failed) return Complete(c, command, kNo, "[EXPUNGEISSUED] Some messages no longer exist");
  Complete(c, command, kOk, command.uid ? "UID STORE completed" : "STORE completed");
}

// COPY and MOVE (RFC 6851), with their UIDs in the target (UIDPLUS). MOVE
// tells the UIDs first, then the expunges, then its end.
void CommandCopy(ImapConnection& c, const Command& command) {
  const bool move = command.name == "MOVE";
  // COPY works on a read-only folder; only MOVE needs write access.
  if (move && c.view->ReadOnly()) return Tagged(c, command.tag, kNo, kReadOnly);
  std::vector<uint32_t> uids;
  for (size_t index : c.view->Select(command.sequence, command.uid)) uids.push_back(c.view->At(index).uid);
  // An empty selection succeeds without calling the mail layer.
  if (uids.empty()) return Complete(c, command, kOk, kNothingCopied);
  std::vector<uint32_t> newUids(uids.size());
  uint32_t validity = 0;
  // command.strings[0] is the target folder; newUids receives one new UID per source UID, in the
  // same order.
  if (CopyMessages(c.mailbox.Get(), uids.data(), static_cast<int32_t>(uids.size()), command.strings[0].c_str(), move,
                   newUids.data(), &validity) != 0) {
    const int32_t error = GetLastMailError();
    // A missing target answers TRYCREATE, so the client may create the folder and retry.
    return Tagged(c, command.tag, kNo, error == kMailErrorNoFolder ? kTryCreate : folders::FailureText(error));
  }
  std::vector<uint32_t> from, to;
  for (size_t i = 0; i < uids.size(); ++i) {
    // A zero new UID leaves that pair out of COPYUID, and when no pair remains the code is
    // omitted.
    if (newUids[i] == 0) continue;
    from.push_back(uids[i]);
    to.push_back(newUids[i]);
  }
  const std::string copyUid =
      from.empty() ? std::string() : "[COPYUID " + std::to_string(validity) + " " + UidSet(from) + " " + UidSet(to) + "] ";
  const std::string verb = std::string(command.uid ? "UID " : "") + command.name;
  // COPY carries COPYUID in its tagged OK. MOVE sends it untagged first, then Complete announces
  // the removed sources, since MOVE is not among the commands that hold expunges back.
  if (!move) return Complete(c, command, kOk, copyUid + verb + " completed");
  if (!copyUid.empty()) Send(c, "* OK " + copyUid + "Moved\r\n");
  Complete(c, command, kOk, verb + " completed");
}

void CommandIdle(ImapConnection& c, const Command& command) {
  // IdleLine answers with this tag once the client's next line arrives.
  c.idleTag = command.tag;
  Send(c, kIdling);
  // Changes already waiting are sent right after the continuation line.
  AnnounceChanges(c);
}

void IdleLine(ImapConnection& c, const std::string& line) {
  // idleTag must hold a value here; it is cleared whatever the line says, so any line ends the
  // IDLE.
  const std::string tag = *std::exchange(c.idleTag, std::nullopt);
  // DONE is matched regardless of case; anything else ends the IDLE with BAD and no folder update.
  if (!core::EqualsNoCase(line, "DONE")) return Tagged(c, tag, kBad, kIdleExpectedDone);
  if (c.state == SessionState::kSelected) UpdateView(c, true);
  Tagged(c, tag, kOk, kIdleEnded);
}

void AnnounceChanges(ImapConnection& c) {
  if (c.state != SessionState::kSelected) return;
  UpdateView(c, true);
  // The queue is flushed so the updates reach an idling client now.
  core::FlushSendQueue(c);
}

}  // namespace imap
