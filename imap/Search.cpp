// SEARCH: each message of the selected folder against the keys, reading
// from the store only what a key needs (flags and sizes are in the view;
// the header through the MIME scanner; bodies a piece at a time). Text is
// compared without regard to ASCII case; header values are compared with
// their encoded words decoded; bodies as they are stored.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"

namespace imap {
namespace {

constexpr const char* kOk = "OK";
constexpr const char* kNo = "NO";
// Sent instead of running any key when the parsed command's first atom is BADCHARSET, as
// CommandSearch checks.
constexpr const char* kBadCharset = "[BADCHARSET (UTF-8 US-ASCII)] Unsupported charset";

using Kind = SearchKey::Kind;

// Lower-cases ASCII letters one byte at a time, and needles and texts are folded the same way so
// case is ignored. The cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return folded;
}

// One message as the keys see it; what is read is read once.
class Candidate {
 public:
  // The UID is taken once here, while flags, recency and size are read from the view on each call.
  Candidate(ImapConnection& c, size_t index) : c_(c), index_(index), uid_(c.view->At(index).uid) {}

  size_t Index() const { return index_; }
  uint32_t Uid() const { return uid_; }
  uint32_t Flags() const { return c_.view->At(index_).flags; }
  bool Recent() const { return c_.view->Recent(index_); }
  int64_t Size() const { return c_.view->SizeOf(index_); }

  // Days since 1970 of the arrival, in the server's time zone.
  std::optional<int64_t> ArrivalDay() {
    // If the store cannot give the arrival time, the result is nullopt, so no date key matches the
    // message.
    int64_t seconds = 0;
    if (GetMessageTime(c_.mailbox.Get(), uid_, &seconds) != 0) return std::nullopt;
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    ::localtime_r(&when, &local);
    // Adds the local offset before dividing, so the day is the local one. At UTC+2, seconds of
    // 10*86400-3600 (23:00 UTC on day 9) gives (864000-3600+7200)/86400 = 10.
    return (seconds + local.tm_gmtoff) / 86400;
  }

  const MimePart* Header() {
    // A non-null scanner_ means a scan was tried, even one that failed, so an unreadable message
    // is not scanned again; readable_ keeps the outcome.
    if (!scanner_) {
      scanner_ = std::make_unique<MimeScanner>(true);
      readable_ = folders::Scan(c_, uid_, *scanner_);
    }
    return readable_ ? &scanner_->Root() : nullptr;
  }

  // Whether the folded needle occurs in bytes [from, end of message).
  bool BodyContains(const std::string& needle, bool text) {
    const MimePart* root = Header();
    if (!root) return false;
    // Reached only for a readable message, so an empty needle matches every readable message and
    // no other.
    if (needle.empty()) return true;
    const std::span<char> piece = folders::ReadBuffer();
    std::string carry;
    // TEXT starts at byte 0, so the header is searched too; BODY starts where the scanner found
    // the body.
    for (int64_t offset = text ? 0 : root->bodyStart;;) {
      const int32_t got = ReadFolderMessage(c_.mailbox.Get(), uid_, offset, piece.data(), static_cast<int32_t>(piece.size()));
      // A read of zero or fewer bytes ends the search with no match, whether at the end of the
      // message or on a failure.
      if (got <= 0) return false;
      offset += got;
      const std::string window = carry + Folded(std::string_view(piece.data(), static_cast<size_t>(got)));
      if (window.find(needle) != std::string::npos) return true;
      // Keeps the last needle.size()-1 bytes so a match split across two pieces is still found.
      // With needle "hello", a piece ending "hel" leaves a carry that ends "hel", and the next
      // piece "lo..." completes it.
      carry = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
    }
  }

 private:
  ImapConnection& c_;
  size_t index_;
  uint32_t uid_;
  std::unique_ptr<MimeScanner> scanner_;
  bool readable_ = false;
};

bool HeaderContains(Candidate& m, std::string_view field, const std::string& text) {
  const MimePart* root = m.Header();
  if (!root) return false;
  const std::vector<std::string> values = HeaderValues(root->header, field);
  // An empty string matches any message that has the field at all.
  if (text.empty()) return !values.empty();
  const std::string needle = Folded(text);
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& value) { return Folded(DecodeWords(value)).find(needle) != std::string::npos; });
}

// A missing day fails every date key, BEFORE included. With wanted = 100, BEFORE matches day 99,
// ON matches 100, and SINCE (the default case) matches 100 and above.
bool DateMatches(Kind kind, std::optional<int64_t> day, int64_t wanted) {
  if (!day) return false;
  switch (kind) {
    case Kind::kBefore:
    case Kind::kSentBefore:
      return *day < wanted;
    case Kind::kOn:
    case Kind::kSentOn:
      return *day == wanted;
    default:
      return *day >= wanted;
  }
}

std::optional<int64_t> SentDay(Candidate& m) {
  const MimePart* root = m.Header();
  return root ? SentDate(root->header) : std::nullopt;
}

// Children are read by index without a check, so a kOr key must carry two children and kNot one. A
// kAnd with no children matches, since all_of over nothing is true.
bool Matches(const SearchKey& key, Candidate& m, const FolderView& view) {
  switch (key.kind) {
    case Kind::kAnd:
      // all_of and || stop early, so a later key that would read the header or body is not run
      // once the result is known.
      return std::all_of(key.children.begin(), key.children.end(), [&](const SearchKey& k) { return Matches(k, m, view); });
    case Kind::kOr:
      return Matches(key.children[0], m, view) || Matches(key.children[1], m, view);
    case Kind::kNot:
      return !Matches(key.children[0], m, view);
    case Kind::kAll:
      return true;
    case Kind::kSequence:
      // "*" in the set stands for the view's count here and for its highest UID below.
      return key.sequence.Contains(view.Seq(m.Index()), static_cast<uint32_t>(view.Count()));
    case Kind::kUid:
      return key.sequence.Contains(m.Uid(), view.HighestUid());
    case Kind::kFlag:
      return (m.Flags() & key.flag) != 0;
    case Kind::kNoFlag:
      return (m.Flags() & key.flag) == 0;
    case Kind::kNew:
      // NEW is recent and not \Seen; OLD is just not recent.
      return m.Recent() && !(m.Flags() & kSeen);
    case Kind::kOld:
      return !m.Recent();
    case Kind::kRecent:
      return m.Recent();
    case Kind::kFrom:
      return HeaderContains(m, "From", key.text);
    case Kind::kTo:
      return HeaderContains(m, "To", key.text);
    case Kind::kCc:
      return HeaderContains(m, "Cc", key.text);
    case Kind::kBcc:
      return HeaderContains(m, "Bcc", key.text);
    case Kind::kSubject:
      return HeaderContains(m, "Subject", key.text);
    case Kind::kHeader:
      return HeaderContains(m, key.field, key.text);
    case Kind::kBody:
      return m.BodyContains(Folded(key.text), false);
    case Kind::kText:
      return m.BodyContains(Folded(key.text), true);
    case Kind::kBefore:
    case Kind::kOn:
    case Kind::kSince:
      return DateMatches(key.kind, m.ArrivalDay(), key.date);
    case Kind::kSentBefore:
    case Kind::kSentOn:
    case Kind::kSentSince:
      return DateMatches(key.kind, SentDay(m), key.date);
    case Kind::kLarger:
      // LARGER and SMALLER are strict: a message of exactly key.size bytes matches neither.
      return static_cast<uint64_t>(m.Size()) > key.size;
    case Kind::kSmaller:
      return static_cast<uint64_t>(m.Size()) < key.size;
    case Kind::kKeyword:
      return false;  // no keywords are kept beyond $Forwarded
    case Kind::kUnkeyword:
      return true;
  }
  // Reached only for a kind value outside the enum.
  return false;
}

}  // namespace

// One Candidate per message, so the header is scanned at most once however many keys read it.
// Messages marked gone are skipped but still count in sequence numbers. The whole reply is built
// before it is sent, and it is a bare "* SEARCH" when nothing matches. Complete follows, so the
// folder's changes are told after the result.
void CommandSearch(ImapConnection& c, const Command& command) {
  if (!command.atoms.empty() && command.atoms[0] == "BADCHARSET") return Tagged(c, command.tag, kNo, kBadCharset);
  std::string result = "* SEARCH";
  const FolderView& view = *c.view;
  for (size_t i = 0; i < view.Count(); ++i) {
    if (view.At(i).gone) continue;
    Candidate candidate(c, i);
    if (!Matches(command.search, candidate, view)) continue;
    result += " " + std::to_string(command.uid ? view.At(i).uid : view.Seq(i));
  }
  Send(c, result + "\r\n");
  Complete(c, command, kOk, command.uid ? "UID SEARCH completed" : "SEARCH completed");
}

}  // namespace imap
