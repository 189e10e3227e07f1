// The MIME unit: structures, envelopes and sections of messages written as
// mail programs write them, fed whole and cut at every length, so the
// pieces the store hands over never change the answer.
#include <gtest/gtest.h>

#include <string>

#include "imap/Mime.h"

namespace {

using imap::MimePart;
using imap::MimeScanner;

// The scanner keeps its parts: each test reads them before it goes.
struct Scanned {
  // With piece left at 0 it becomes one more than the message size, so the loop makes a single
  // Feed of the whole message. Otherwise substr clamps the last piece: 10 bytes in pieces of 3 are
  // fed as 3, 3, 3 and 1. The loop stops early once the scanner reports Done, as a header-only
  // scanner does when the header ends. Finish runs in every case, even on an empty message where
  // no Feed happens.
  explicit Scanned(const std::string& message, size_t piece = 0, bool headerOnly = false) : scanner(headerOnly) {
    if (piece == 0) piece = message.size() + 1;
    for (size_t at = 0; at < message.size() && !scanner.Done(); at += piece) scanner.Feed(std::string_view(message).substr(at, piece));
    scanner.Finish();
  }
  const MimePart& Root() const { return scanner.Root(); }
  MimeScanner scanner;
};

std::string Range(const std::string& message, const imap::Section& section, const MimePart& root) {
  const auto source = imap::ResolveSection(root, section);
  if (!source) return "<none>";
  if (source->text) return *source->text;
  return message.substr(static_cast<size_t>(source->start), static_cast<size_t>(source->end - source->start));
}

// An empty part list addresses the top-level message itself, as the TEXT and HEADER.FIELDS checks
// below use it.
imap::Section Part(std::vector<uint32_t> part, imap::Section::Text text = imap::Section::Text::kNone) {
  imap::Section section;
  section.part = std::move(part);
  section.text = text;
  return section;
}

// The To field folds onto a second line and holds a group, "Team:" through ";". The Subject is two
// adjacent encoded words followed by plain text. The body is two lines of 10 bytes each with their
// CR LF, which gives the size 20 and line count 2 expected in its structure.
const std::string kSimple =
    "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
    "From: Ann Example <ann@example.com>\r\n"
    "To: joe@example.com, \"Doe, J.\" <jd@x.org>,\r\n"
    "  Team: a@b.c, d@e.f;\r\n"
    "Subject: =?utf-8?q?caf=C3=A9?= =?ISO-8859-1?B?8A==?= now\r\n"
    "Message-ID: <1@x>\r\n"
    "\r\n"
    "line one\r\n"
    "line two\r\n";

// The second outer part is a whole message/rfc822 whose body is a multipart/alternative. Its first
// inner part has no Content-Type, so it must come out as text/plain us-ascii. The PDF's name is an
// extended parameter with a charset and percent escapes; decoded it is 9 bytes (2 + 1 + 2 + 4),
// and since it is not ASCII it is written as the literal {9}.
const std::string kNested =
    "From: ann@example.com\r\n"
    "Subject: nested\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "hello\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGI+aGk8L2I+\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name*=utf-8''%C3%A9t%C3%A9.pdf\r\n"
    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

TEST(Mime, ASimpleMessagesEnvelopeAndStructure) {
  Scanned scanned(kSimple);
  // From is repeated as sender and reply-to because the message has neither. The group gives a
  // start entry with only its name and a closing entry of four NILs. The subject stays encoded in
  // the envelope.
  EXPECT_EQ(imap::Envelope(scanned.Root()),
            "(\"Tue, 1 Jul 2003 10:52:37 +0200\" \"=?utf-8?q?caf=C3=A9?= =?ISO-8859-1?B?8A==?= now\" "
            "((\"Ann Example\" NIL \"ann\" \"example.com\")) ((\"Ann Example\" NIL \"ann\" \"example.com\")) "
            "((\"Ann Example\" NIL \"ann\" \"example.com\")) "
            "((NIL NIL \"joe\" \"example.com\")(\"Doe, J.\" NIL \"jd\" \"x.org\")(NIL NIL \"Team\" NIL)"
            "(NIL NIL \"a\" \"b.c\")(NIL NIL \"d\" \"e.f\")(NIL NIL NIL NIL)) NIL NIL NIL \"<1@x>\")");
  // With extended data asked for, four more NIL fields follow the line count; without it the list
  // ends at 2.
  EXPECT_EQ(imap::BodyStructure(scanned.Root(), true),
            "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 20 2 NIL NIL NIL NIL)");
  EXPECT_EQ(imap::BodyStructure(scanned.Root(), false), "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 20 2)");
  // Only whitespace separates the two encoded words, so decoding drops it; the space before "now"
  // is kept.
  EXPECT_EQ(imap::DecodeWords(imap::HeaderValues(scanned.Root().header, "subject").at(0)), "caf\xc3\xa9\xc3\xb0 now");
  // 12234 counts days from 1 Jan 1970 to 1 Jul 2003: 33 years of 365 days plus 8 leap days make
  // 12053, and January to June add 181. At 10:52 +0200 the moment is still 1 July in UTC.
  EXPECT_EQ(imap::SentDate(scanned.Root().header), 12234);
}

TEST(Mime, NestedPartsAndTheirSections) {
  Scanned scanned(kNested);
  const MimePart& root = scanned.Root();
  EXPECT_EQ(imap::BodyStructure(root, true),
            "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL NIL)"
            "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 183 "
            "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
            "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL NIL)"
            "(\"TEXT\" \"HTML\" (\"CHARSET\" \"us-ascii\") NIL NIL \"BASE64\" 12 1 NIL NIL NIL NIL) "
            "\"ALTERNATIVE\" (\"BOUNDARY\" \"inner\") NIL NIL NIL) 12 NIL NIL NIL NIL)"
            "(\"APPLICATION\" \"PDF\" (\"NAME\" {9}\r\n\xc3\xa9t\xc3\xa9.pdf) NIL NIL \"BASE64\" 8 NIL "
            "(\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\")) NIL NIL) "
            "\"MIXED\" (\"BOUNDARY\" \"outer\") NIL NIL NIL)");
  using Text = imap::Section::Text;
  // A part's body ends before the CR LF that comes ahead of the next boundary line, so part 1 is
  // the 5 bytes "hello".
  EXPECT_EQ(Range(kNested, Part({1}), root), "hello");
  EXPECT_EQ(Range(kNested, Part({1}, Text::kMime), root), "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // HEADER on a message/rfc822 part reads the enclosed message's header, including its closing
  // blank line.
  EXPECT_EQ(Range(kNested, Part({2}, Text::kHeader), root),
            "Subject: inner\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n");
  EXPECT_EQ(Range(kNested, Part({2, 1}), root), "plain");
  // A base64 part is returned as sent, not decoded.
  EXPECT_EQ(Range(kNested, Part({2, 2}), root), "PGI+aGk8L2I+");
  EXPECT_EQ(Range(kNested, Part({2, 3}), root), "<none>");
  EXPECT_EQ(Range(kNested, Part({3}), root), "JVBERi0=");
  EXPECT_EQ(Range(kNested, Part({4}), root), "<none>");
  EXPECT_EQ(Range(kNested, Part({1}, Text::kHeader), root), "<none>") << "a text part holds no message";
  // The whole of part 2 runs from the inner header to the inner closing boundary. It stops before
  // that boundary's CR LF.
  const std::string whole = Range(kNested, Part({2}), root);
  EXPECT_EQ(whole.substr(0, 15), "Subject: inner\r");
  EXPECT_EQ(whole.substr(whole.size() - 9), "--inner--");
  EXPECT_EQ(Range(kNested, Part({}, Text::kText), root).substr(0, 10), "preamble\r\n");
  // Field names match without regard to case: "SUBJECT" finds "Subject". A name that is absent,
  // like X-NONE, adds nothing. The result still ends with the blank line.
  imap::Section fields = Part({}, Text::kHeaderFields);
  fields.fields = {"SUBJECT", "X-NONE"};
  EXPECT_EQ(Range(kNested, fields, root), "Subject: nested\r\n\r\n");
  // The NOT form keeps every other field, in its original order.
  fields.text = Text::kHeaderFieldsNot;
  EXPECT_EQ(Range(kNested, fields, root),
            "From: ann@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n");
}

TEST(Mime, PiecesOfAnySizeGiveTheSameParts) {
  // Pieces of 1 to 9 bytes put every header line end, boundary and blank line across a cut
  // somewhere.
  for (const std::string* message : {&kSimple, &kNested}) {
    Scanned whole(*message);
    const std::string structure = imap::BodyStructure(whole.Root(), true);
    for (size_t piece = 1; piece <= 9; ++piece) {
      Scanned cut(*message, piece);
      EXPECT_EQ(imap::BodyStructure(cut.Root(), true), structure) << "pieces of " << piece;
      EXPECT_EQ(imap::Envelope(cut.Root()), imap::Envelope(whole.Root()));
    }
  }
}

TEST(Mime, BrokenMessagesStillHaveAStructure) {
  struct Case {
    const char* name;
    std::string message;
    std::string structure;
  } cases[] = {
      {"no header at all", "just text", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 0 0)"},
      {"a header without its end", "Subject: x\r\nFrom: y", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 0 0)"},
      {"multipart without a boundary", "Content-Type: multipart/mixed\r\n\r\nbody\r\n",
       "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 6 1)"},
      {"multipart whose boundary never comes", "Content-Type: multipart/mixed; boundary=b\r\n\r\nbody\r\n",
       "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0) \"MIXED\")"},
      {"multipart that is cut off", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nfirst",
       "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 5 1) \"MIXED\")"},
      {"a type without a subtype", "Content-Type: image\r\n\r\nx", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 1 1)"},
  };
  for (const Case& c : cases) {
    Scanned scanned(c.message);
    EXPECT_EQ(imap::BodyStructure(scanned.Root(), false), c.structure) << c.name;
  }
}

TEST(Mime, DeepNestingAndManyPartsStopAtTheirBounds) {
  std::string message;
  // 100 nested message/rfc822 headers. The depth is counted by following the first child down to a
  // part with no children.
  for (int i = 0; i < 100; ++i) message += "Content-Type: message/rfc822\r\n\r\n";
  message += "innermost\r\n";
  Scanned deep(message);
  size_t depth = 0;
  for (const MimePart* part = &deep.Root(); !part->children.empty(); part = &part->children[0]) ++depth;
  EXPECT_LT(depth, MimeScanner::kMaxDepth);
  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // kMaxParts + 10 parts are sent; the scanner must keep fewer than kMaxParts children.
  for (size_t i = 0; i < MimeScanner::kMaxParts + 10; ++i) many += "--b\r\n\r\nx\r\n";
  Scanned wide(many);
  EXPECT_LT(wide.Root().children.size(), MimeScanner::kMaxParts);
}

TEST(Mime, TheHeaderAloneIsEnoughForTheEnvelope) {
  // True makes a header-only scanner.
  MimeScanner scanner(true);
  // The first 50 bytes end inside the header, so it cannot be done yet. The rest holds the blank
  // line, after which Done is true.
  scanner.Feed(kSimple.substr(0, 50));
  EXPECT_FALSE(scanner.Done());
  scanner.Feed(kSimple.substr(50));
  EXPECT_TRUE(scanner.Done());
  scanner.Finish();
  EXPECT_EQ(imap::Envelope(scanner.Root()).substr(0, 35), "(\"Tue, 1 Jul 2003 10:52:37 +0200\" \"");
}

TEST(Mime, StringsAreQuotedOrLiteral) {
  // A quote and a backslash are each escaped with a backslash inside a quoted string.
  EXPECT_EQ(imap::ImapString("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  // A non-ASCII byte forces a literal. Its count is in bytes: 3 ASCII letters plus 2 bytes make 5.
  // CR LF forces one too: 3 + 2 + 5 = 10.
  EXPECT_EQ(imap::ImapString("caf\xc3\xa9"), "{5}\r\ncaf\xc3\xa9");
  EXPECT_EQ(imap::ImapString("two\r\nlines"), "{10}\r\ntwo\r\nlines");
  EXPECT_EQ(imap::NString(std::nullopt), "NIL");
}

}  // namespace
