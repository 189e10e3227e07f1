// What the IMAP command files share: replies, the log, the store's folder
// functions in C++ form and the command groups' entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/ImapServer.h"
#include "imap/Mime.h"

namespace imap {

// ---------------------------------------------------------------- replies

void Send(ImapConnection& c, std::string_view text);
void Tagged(ImapConnection& c, const std::string& tag, std::string_view status, std::string_view text);
void Log(const ImapConnection& c, const std::string& text);
// Client text for the log: printable bytes only, cut.
std::string Printable(std::string_view text);

// How a command's completion tells the client of changes to its folder:
// fully, without EXPUNGE (FETCH, STORE, SEARCH by sequence number), or not
// at all.
enum class Announce { kAll, kNoExpunge, kNone };
// Sends the untagged responses for what changed since the view was last
// brought up to date.
void UpdateView(ImapConnection& c, bool allowExpunge);
// Ends a command: tells the client what changed in its folder as the
// command allows (no EXPUNGE during FETCH, STORE and SEARCH by sequence
// number), then the tagged reply.
void Complete(ImapConnection& c, const Command& command, std::string_view status, std::string_view text);

// ------------------------------------------------------------- the store

// The folder functions of the store on the session's handle.
namespace folders {
std::vector<std::string> Names(ImapConnection& c, bool subscribed);
std::optional<std::vector<Listed>> Listing(ImapConnection& c);
// The thread's buffer for pieces of messages (its bytes are not cleared).
std::span<char> ReadBuffer();
// Feeds the message to the scanner a piece at a time until it has what it
// needs; false when the message cannot be read.
bool Scan(ImapConnection& c, uint32_t uid, MimeScanner& scanner);
// Bytes [start, end) of a message, held (for small ranges).
std::optional<std::string> Read(ImapConnection& c, uint32_t uid, int64_t start, int64_t end);
// The store's error of the last failed call, as a reply text with its code.
std::string FailureText(int32_t error);
}  // namespace folders

// ------------------------------------------------------------- commands

using CommandProcedure = void (*)(ImapConnection&, const Command&);

// The groups of commands: any state and login, folders, messages.
void CommandCapability(ImapConnection&, const Command&);
void CommandNoop(ImapConnection&, const Command&);
void CommandLogout(ImapConnection&, const Command&);
void CommandStartTls(ImapConnection&, const Command&);
void CommandLogin(ImapConnection&, const Command&);
void CommandAuthenticate(ImapConnection&, const Command&);
void CommandId(ImapConnection&, const Command&);
void CommandEnable(ImapConnection&, const Command&);
void CommandNamespace(ImapConnection&, const Command&);

void CommandSelect(ImapConnection&, const Command&);
void CommandCreate(ImapConnection&, const Command&);
void CommandDelete(ImapConnection&, const Command&);
void CommandRename(ImapConnection&, const Command&);
void CommandSubscribe(ImapConnection&, const Command&);
void CommandList(ImapConnection&, const Command&);
void CommandStatus(ImapConnection&, const Command&);
void CommandAppend(ImapConnection&, const Command&);

void CommandCheck(ImapConnection&, const Command&);
void CommandClose(ImapConnection&, const Command&);
void CommandExpunge(ImapConnection&, const Command&);
void CommandSearch(ImapConnection&, const Command&);
void CommandFetch(ImapConnection&, const Command&);
void CommandStore(ImapConnection&, const Command&);
void CommandCopy(ImapConnection&, const Command&);
void CommandIdle(ImapConnection&, const Command&);

// The client's response to AUTHENTICATE's challenge.
void AuthenticateResponse(ImapConnection& c, const std::string& line);
// The client's line during IDLE.
void IdleLine(ImapConnection& c, const std::string& line);

// Runs one complete command.
void RunCommand(ImapConnection& c, const ParseResult& parsed);

// The capability list for this session.
std::string Capabilities(const ImapConnection& c);

}  // namespace imap
