// The IMAP command parser and its framing as a table: each row is what a
// client sends (CR LF line ends, literals as sent) and either the command it
// must become, written out by Describe, or "BAD" for a refusal. Boundary
// pairs stand side by side. The same rows are framed from input cut at
// every byte, so where TCP splits a command does not matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/Parser.h"
#include "tests/imap/HeldInput.h"

namespace {

using imap::CommandFramer;
using imap::FetchItem;
using imap::SearchKey;

// Separates the items with commas, giving an empty string for no items.
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ",") + items[i];
  return text;
}

// An end of 0 prints as "*". A range whose two ends are equal prints once. So {4,6} gives "4:6",
// {7,7} gives "7", and {1,0} gives "1:*".
std::string Describe(const imap::SequenceSet& set) {
  std::string text;
  for (auto [first, last] : set.ranges) {
    if (!text.empty()) text += ",";
    text += first == 0 ? "*" : std::to_string(first);
    if (last != first) text += ":" + (last == 0 ? std::string("*") : std::to_string(last));
  }
  return text;
}

// Each part number is followed by a dot, so BODY[3] reads "3." and BODY[1.2.MIME] reads
// "1.2.MIME". The name table is indexed by the enum's value, so its order must follow
// Section::Text. HEADER.FIELDS shows as FIELDS and HEADER.FIELDS.NOT as NOT.
std::string Describe(const imap::Section& section) {
  std::string text;
  for (uint32_t part : section.part) text += std::to_string(part) + ".";
  static const char* kTexts[] = {"", "HEADER", "FIELDS", "NOT", "TEXT", "MIME"};
  text += kTexts[static_cast<int>(section.text)];
  if (!section.fields.empty()) text += "(" + Join(section.fields) + ")";
  return text;
}

// The table is indexed by Kind's value and must follow its order. RFC822.SIZE prints as SIZE and
// any BODY[...] as SECTION. A partial prints as <first.second>.
std::string Describe(const FetchItem& item) {
  static const char* kKinds[] = {"FLAGS", "INTERNALDATE", "SIZE", "ENVELOPE", "BODY", "BODYSTRUCTURE",
                                 "UID", "SECTION", "RFC822", "RFC822.HEADER", "RFC822.TEXT"};
  std::string text = kKinds[static_cast<int>(item.kind)];
  if (item.kind == FetchItem::Kind::kSection) text += std::string(item.peek ? ".PEEK" : "") + "[" + Describe(item.section) + "]";
  if (item.partial) text += "<" + std::to_string(item.partial->first) + "." + std::to_string(item.partial->second) + ">";
  return text;
}

// Fields print only when set: a flag as its bit value, a date as "d" and a day count, and children
// in parentheses. Zero therefore prints as absent.
std::string Describe(const SearchKey& key) {
  static const char* kKinds[] = {"AND", "OR", "NOT", "ALL", "SEQ", "UID", "FLAG", "NOFLAG", "NEW", "OLD", "RECENT",
                                 "FROM", "TO", "CC", "BCC", "SUBJECT", "HEADER", "BODY", "TEXT", "BEFORE", "ON",
                                 "SINCE", "SENTBEFORE", "SENTON", "SENTSINCE", "LARGER", "SMALLER", "KEYWORD",
                                 "UNKEYWORD"};
  std::string text = kKinds[static_cast<int>(key.kind)];
  if (!key.sequence.ranges.empty()) text += " " + Describe(key.sequence);
  if (key.flag) text += " " + std::to_string(key.flag);
  if (!key.field.empty()) text += " " + key.field;
  if (!key.text.empty()) text += " '" + key.text + "'";
  if (key.date) text += " d" + std::to_string(key.date);
  if (key.size) text += " " + std::to_string(key.size);
  for (const SearchKey& child : key.children) text += " (" + Describe(child) + ")";
  return text;
}

std::string Describe(const imap::Command& command) {
  // The tag, an optional UID, and the upper-cased name always print. Every other field prints only
  // when it is set.
  std::string text = command.tag + " " + (command.uid ? "UID " : "") + command.name;
  if (!command.strings.empty()) text += " s=" + Join(command.strings);
  if (!command.atoms.empty()) text += " a=" + Join(command.atoms);
  if (!command.returnOptions.empty()) text += " r=" + Join(command.returnOptions);
  if (!command.sequence.ranges.empty()) text += " seq=" + Describe(command.sequence);
  if (!command.fetch.empty()) {
    std::vector<std::string> items;
    for (const FetchItem& item : command.fetch) items.push_back(Describe(item));
    text += " f=" + Join(items);
  }
  if (command.name == "STORE") {
    // The mode indexes the string "=+-", so the mode's value must be 0, 1 or 2.
    text += std::string(" mode=") + "=+-"[static_cast<int>(command.storeMode)] + (command.silent ? "silent" : "");
  }
  if (command.flags) text += " flags=" + std::to_string(command.flags);
  if (!command.keywords.empty()) text += " kw=" + Join(command.keywords);
  if (command.dateTime) text += " t=" + std::to_string(*command.dateTime);
  // SEARCH always prints its key tree in braces, even when it is only ALL.
  if (command.name == "SEARCH") text += std::string(command.searchUtf8 ? " utf8" : "") + " {" + Describe(command.search) + "}";
  for (const auto& [field, value] : command.id) text += " id:" + field + "=" + value;
  return text;
}

// Input cut into pieces of n bytes, handed over as the loop would.
class PieceInput : public imaptest::HeldInput {
 public:
  PieceInput(std::string wire, size_t piece) : wire_(std::move(wire)), piece_(piece) {}
  // Returns false once every byte has been handed over. Each call appends at most one piece, and
  // the last piece may be shorter.
  bool Feed() {
    if (fed_ >= wire_.size()) return false;
    const size_t n = std::min(piece_, wire_.size() - fed_);
    Append(std::string_view(wire_).substr(fed_, n));
    fed_ += n;
    return true;
  }

 private:
  std::string wire_;
  size_t piece_;
  size_t fed_ = 0;
};

struct Framed {
  // "incomplete" means the framer wanted more bytes after the input ran out.
  std::string outcome;   // "command", "too big", "abort", "incomplete"
  int continuations = 0;
  std::vector<std::string> parts;
  // Stays SIZE_MAX unless a command is framed; it then holds the framer's Spooled value.
  size_t spooled = SIZE_MAX;
  std::string message;   // what went to the spool
};

// The limits are the bound on one string literal (64), on an APPEND message (1000) and on the
// whole command (4096), as the cases in LiteralsAreCheckedBeforeTheyAreRead show. kMore asks for
// the next piece. kContinue counts a continuation request sent to the client, and framing goes on.
Framed Frame(const std::string& wire, size_t piece, CommandFramer::Limits limits = {64, 1000, 4096}) {
  CommandFramer framer(limits);
  PieceInput input(wire, piece);
  Framed framed;
  const auto spool = [&](std::string_view bytes) { framed.message += bytes; };
  for (;;) {
    switch (framer.Next(input, spool)) {
      case CommandFramer::Step::kMore:
        if (!input.Feed()) {
          framed.outcome = "incomplete";
          return framed;
        }
        continue;
      case CommandFramer::Step::kContinue:
        ++framed.continuations;
        continue;
      case CommandFramer::Step::kTooBig:
        framed.outcome = "too big";
        return framed;
      case CommandFramer::Step::kAbort:
        framed.outcome = "abort";
        return framed;
      case CommandFramer::Step::kCommand:
        framed.outcome = "command";
        framed.parts = framer.Parts();
        framed.spooled = framer.Spooled();
        return framed;
    }
  }
}

struct Row {
  const char* name;
  std::string wire;
  std::string wanted;  // Describe's text, or "BAD"
};

// Flags are bits: \Seen 1, \Flagged 4, \Deleted 8, $Forwarded 32. So \Seen $Forwarded gives 33,
// and \Recent is dropped. UNSEEN becomes NOFLAG 1. 17-Jul-1996 02:44:25 -0700 is 09:44:25 UTC,
// which is 837596665. 1-Feb-2024 is day 19754: 54 years of 365 days plus 13 leap days make 19723,
// and January adds 31. Message numbers must fit 32 bits: 4294967295 passes and 4294967296 does
// not.
const Row kRows[] = {
    {"plain command", "a1 NOOP\r\n", "a1 NOOP"},
    {"command in any case", "a1 capability\r\n", "a1 CAPABILITY"},
    {"no tag", "NOOP\r\n", "BAD"},
    {"tag with a plus", "a+1 NOOP\r\n", "BAD"},
    {"unknown command", "a1 FROB\r\n", "BAD"},
    {"arguments where none belong", "a1 NOOP x\r\n", "BAD"},
    {"two blanks", "a1  NOOP\r\n", "BAD"},
    {"login with atoms", "a LOGIN joe secret\r\n", "a LOGIN s=joe,secret"},
    {"login with quoted escapes", "a LOGIN \"joe\" \"se\\\"c\\\\ret\"\r\n", "a LOGIN s=joe,se\"c\\ret"},
    {"bad escape in a quoted string", "a LOGIN \"joe\" \"s\\x\"\r\n", "BAD"},
    {"unterminated quoted string", "a LOGIN \"joe\r\n", "BAD"},
    {"login with literals", "a LOGIN {3}\r\njoe {6}\r\nse cr\n\r\n", "a LOGIN s=joe,se cr\n"},
    {"LITERAL+ literal", "a LOGIN {3+}\r\njoe x\r\n", "a LOGIN s=joe,x"},
    {"empty literal", "a LOGIN {0}\r\n x\r\n", "a LOGIN s=,x"},
    {"login missing its password", "a LOGIN joe\r\n", "BAD"},
    {"authenticate with initial response", "a AUTHENTICATE PLAIN AGpvZQBz\r\n", "a AUTHENTICATE s=AGpvZQBz a=PLAIN"},
    {"select with condstore", "a SELECT INBOX (CONDSTORE)\r\n", "a SELECT s=INBOX"},
    {"select of a name with ]", "a SELECT a]b\r\n", "a SELECT s=a]b"},
    {"list", "a LIST \"\" *\r\n", "a LIST s=,*"},
    {"list with percent and dots", "a LIST \"\" Work.%\r\n", "a LIST s=,Work.%"},
    {"list extended", "a LIST (SUBSCRIBED) \"\" (INBOX Sent) RETURN (CHILDREN SPECIAL-USE)\r\n",
     "a LIST s=,INBOX,Sent a=SUBSCRIBED r=CHILDREN,SPECIAL-USE"},
    {"status", "a STATUS Sent (MESSAGES UIDNEXT unseen)\r\n", "a STATUS s=Sent a=MESSAGES,UIDNEXT,UNSEEN"},
    {"status without items", "a STATUS Sent ()\r\n", "BAD"},
    {"append with flags and date", "a APPEND Sent (\\Seen $Forwarded) \"17-Jul-1996 02:44:25 -0700\" {5}\r\nHello\r\n",
     "a APPEND s=Sent, flags=33 t=837596665"},
    {"append with a literal name", "a APPEND {4}\r\nSent {5+}\r\nHello\r\n", "a APPEND s=Sent,"},
    {"append with an unknown system flag", "a APPEND Sent (\\Bogus) {1}\r\nx\r\n", "BAD"},
    {"append with a bad date", "a APPEND Sent \"31-Foo-1996 02:44:25 -0700\" {1}\r\nx\r\n", "BAD"},
    {"fetch macro", "a FETCH 1:* FAST\r\n", "a FETCH seq=1:* f=FLAGS,INTERNALDATE,SIZE"},
    {"fetch list", "a FETCH 2,4:6 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (From Subject)])\r\n",
     "a FETCH seq=2,4:6 f=UID,FLAGS,SIZE,SECTION.PEEK[FIELDS(FROM,SUBJECT)]"},
    {"fetch sections and partial", "a UID FETCH 7 (BODY[1.2.MIME] BODY[] BODY.PEEK[TEXT]<0.100> BODY[3]<10.1>)\r\n",
     "a UID FETCH seq=7 f=SECTION[1.2.MIME],SECTION[],SECTION.PEEK[TEXT]<0.100>,SECTION[3.]<10.1>"},
    {"fetch of a MIME part without a part", "a FETCH 1 BODY[MIME]\r\n", "BAD"},
    {"fetch partial of length 0", "a FETCH 1 BODY[]<0.0>\r\n", "BAD"},
    {"fetch of message 0", "a FETCH 0 FLAGS\r\n", "BAD"},
    {"fetch above 32 bits", "a FETCH 4294967296 FLAGS\r\n", "BAD"},
    {"fetch at 32 bits", "a FETCH 4294967295 FLAGS\r\n", "a FETCH seq=4294967295 f=FLAGS"},
    {"fetch with a modifier", "a FETCH 1 FLAGS (CHANGEDSINCE 1)\r\n", "BAD"},
    {"store", "a STORE 1:3 +FLAGS.SILENT (\\Seen \\Deleted foo)\r\n", "a STORE seq=1:3 mode=+silent flags=9 kw=foo"},
    {"store without parentheses", "a UID STORE 5 -FLAGS \\Flagged\r\n", "a UID STORE seq=5 mode=- flags=4"},
    {"store of recent", "a STORE 1 FLAGS (\\Recent)\r\n", "a STORE seq=1 mode=="},
    {"copy and move", "a UID MOVE 1:* Trash\r\n", "a UID MOVE s=Trash seq=1:*"},
    {"uid expunge", "a UID EXPUNGE 3,5\r\n", "a UID EXPUNGE seq=3,5"},
    {"uid before a command it does not go with", "a UID SELECT INBOX\r\n", "BAD"},
    {"search", "a SEARCH UNSEEN FROM \"ann\" SINCE 1-Feb-2024 LARGER 100\r\n",
     "a SEARCH {AND (NOFLAG 1) (FROM 'ann') (SINCE d19754) (LARGER 100)}"},
    {"search with charset and nesting", "a UID SEARCH CHARSET UTF-8 OR (SUBJECT {2+}\r\nhi) NOT UID 1:5 HEADER X-Tag a\r\n",
     "a UID SEARCH utf8 {AND (OR (AND (SUBJECT 'hi')) (NOT (UID 1:5))) (HEADER X-TAG 'a')}"},
    {"search with an unknown charset", "a SEARCH CHARSET KOI8-R FROM x\r\n", "a SEARCH a=BADCHARSET {ALL}"},
    {"search of a sequence set", "a SEARCH 1,3:* KEYWORD $Forwarded\r\n", "a SEARCH {AND (SEQ 1,3:*) (FLAG 32)}"},
    {"search with an unclosed list", "a SEARCH (SEEN\r\n", "BAD"},
    {"search with a bad date", "a SEARCH SINCE 30-Foo-2024\r\n", "BAD"},
    {"id", "a ID (\"name\" \"mutt\" \"version\" NIL)\r\n", "a ID id:name=mutt id:version="},
    {"id nil", "a ID NIL\r\n", "a ID"},
    {"enable", "a ENABLE CONDSTORE UTF8=ACCEPT\r\n", "a ENABLE a=CONDSTORE,UTF8=ACCEPT"},
    {"literal at its limit", "a LOGIN {64}\r\n" + std::string(64, 'x') + " y\r\n", "a LOGIN s=" + std::string(64, 'x') + ",y"},
};

TEST(ImapParser, EveryRowParsesAsWanted) {
  for (const Row& row : kRows) {
    // A piece the size of the wire feeds it all at once. Every row, even a refused one, must frame
    // to a command, so a refusal comes from the parser, not the framer.
    const Framed framed = Frame(row.wire, row.wire.size());
    ASSERT_EQ(framed.outcome, "command") << row.name;
    const imap::ParseResult parsed = imap::ParseCommand(framed.parts, framed.spooled);
    const std::string got = parsed.command ? Describe(*parsed.command) : "BAD";
    EXPECT_EQ(got, row.wanted) << row.name << (parsed.command ? "" : ": " + parsed.error);
    if (!parsed.command) {
      // A refusal must carry a reason for the tagged BAD reply.
      EXPECT_FALSE(parsed.error.empty()) << row.name;
    }
  }
}

TEST(ImapParser, WhereTheInputIsCutDoesNotMatter) {
  for (const Row& row : kRows) {
    const Framed whole = Frame(row.wire, row.wire.size());
    // Only framing is compared here: the parts and the number of continuation requests, for pieces
    // of 1 to 7 bytes.
    for (size_t piece = 1; piece < 8; ++piece) {
      const Framed cut = Frame(row.wire, piece);
      EXPECT_EQ(cut.parts, whole.parts) << row.name << " in pieces of " << piece;
      EXPECT_EQ(cut.continuations, whole.continuations) << row.name;
    }
  }
}

TEST(ImapFramer, LiteralsAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char* name;
    std::string wire;
    std::string outcome;
    int continuations;
  } cases[] = {
      {"string literal at the limit", "a LOGIN {64}\r\n" + std::string(64, 'x') + " y\r\n", "command", 1},
      {"string literal one past it", "a LOGIN {65}\r\n", "too big", 0},
      {"unasked string literal past it", "a LOGIN {65+}\r\n", "abort", 0},
      {"message at the limit", "a APPEND INBOX {1000}\r\n" + std::string(1000, 'm') + "\r\n", "command", 1},
      {"message one past it", "a APPEND INBOX {1001}\r\n", "too big", 0},
      {"unasked message past it", "a APPEND INBOX {1001+}\r\n", "abort", 0},
      {"a marker too long to be a number", "a APPEND INBOX {99999999999999999999}\r\n", "command", 0},
      {"literals that add up past the command bound",
       "a LOGIN {60+}\r\n" + std::string(60, 'x') + " {40}\r\n", "too big", 0},
      {"literals that add up to it", "a LOGIN {60+}\r\n" + std::string(60, 'x') + " {22}\r\n" + std::string(22, 'y') + "\r\n",
       "command", 1},
  };
  for (const Case& c : cases) {
    // Pieces of 5 bytes, and a command bound of 100 so that literals adding up can reach it.
    const Framed framed = Frame(c.wire, 5, {64, 1000, 100});
    EXPECT_EQ(framed.outcome, c.outcome) << c.name;
    EXPECT_EQ(framed.continuations, c.continuations) << c.name;
  }
}

TEST(ImapFramer, AppendsMessageGoesToTheSpoolNotTheParts) {
  // The message holds text that looks like a literal marker, to show that literal bytes are passed
  // through unscanned.
  const std::string message = "Subject: x\r\n\r\nbody {5}\r\nwith a marker\r\n";
  // The mailbox name is a {4+} literal, so it gets no continuation; the message's synchronizing
  // literal gets one.
  const std::string wire = "a APPEND {4+}\r\nSent (\\Seen) {" + std::to_string(message.size()) + "}\r\n" + message + "\r\n";
  for (size_t piece : {size_t{1}, size_t{3}, wire.size()}) {
    CommandFramer framer({64, 1000, 4096});
    PieceInput input(wire, piece);
    std::string spooled;
    CommandFramer::Step step;
    int continuations = 0;
    while ((step = framer.Next(input, [&](std::string_view bytes) { spooled += bytes; })) != CommandFramer::Step::kCommand) {
      if (step == CommandFramer::Step::kContinue) ++continuations;
      if (step == CommandFramer::Step::kMore) {
        ASSERT_TRUE(input.Feed());
      }
    }
    EXPECT_EQ(spooled, message);
    EXPECT_EQ(continuations, 1) << "only the message's literal asks for a continuation";
    // The framer says index 3 of the parts was spooled. That part is left empty, and ParseCommand
    // takes the index to know the message is not in the parts.
    ASSERT_EQ(framer.Spooled(), 3u);
    EXPECT_TRUE(framer.Parts()[3].empty());
    const imap::ParseResult parsed = imap::ParseCommand(framer.Parts(), framer.Spooled());
    ASSERT_TRUE(parsed.command) << parsed.error;
    EXPECT_EQ(parsed.command->strings[0], "Sent");
    EXPECT_EQ(parsed.command->flags, static_cast<uint32_t>(imap::kSeen));
  }
}

TEST(ImapParser, DatesReadAndWrite) {
  // The zone is subtracted to reach UTC: 01:00 at +0100 is 0. At -0130 the time is 5400 seconds
  // (1.5 hours) later than the same clock time in UTC. A day with a leading space is read. Hour
  // 24, a zone without a sign and day 32 are refused.
  EXPECT_EQ(imap::ParseDateTime("01-Jan-1970 00:00:00 +0000"), 0);
  EXPECT_EQ(imap::ParseDateTime(" 1-Jan-1970 01:00:00 +0100"), 0);
  EXPECT_EQ(imap::ParseDateTime("29-Feb-2024 23:59:59 -0130"), 1709251199 + 5400);
  EXPECT_FALSE(imap::ParseDateTime("29-Feb-2024 24:00:00 +0000"));
  EXPECT_FALSE(imap::ParseDateTime("29-Feb-2024 23:00:00 0000"));
  EXPECT_FALSE(imap::ParseDateTime("32-Feb-2024 23:00:00 +0000"));
  // ParseDate counts days from 1 Jan 1970, so 2-Jan-1970 is 1. A two-digit year is refused.
  EXPECT_EQ(imap::ParseDate("2-Jan-1970"), 1);
  EXPECT_FALSE(imap::ParseDate("2-Jan-70"));
  // Formatting is always in UTC with +0000, so the APPEND time above prints 7 hours later.
  EXPECT_EQ(imap::FormatDateTime(837596665), "17-Jul-1996 09:44:25 +0000");
  EXPECT_EQ(imap::FormatDateTime(0), "01-Jan-1970 00:00:00 +0000");
}

TEST(ImapParser, SequenceSetsCoverTheirRangesEitherWay) {
  imap::SequenceSet set;
  // Ends may be given high first: {5,3} covers 3 to 5. The 12 passed to Contains is what 0 ("*")
  // stands for, so {9,0} covers 9 to 12 and 13 falls outside.
  set.ranges = {{5, 3}, {9, 0}};
  const std::vector<std::pair<uint32_t, bool>> wanted = {{2, false}, {3, true}, {5, true}, {6, false},
                                                        {9, true}, {12, true}, {13, false}};
  for (auto [n, in] : wanted) EXPECT_EQ(set.Contains(n, 12), in) << n;
}

}  // namespace
