// IMAP conversations with the real program on loopback: the commands of
// every state as rows of lines sent and replies expected, played whole and
// cut into pieces of 7 bytes (each run on fresh mailboxes; failed logins
// make later logins from the address wait until one succeeds); then what rows
// cannot show: IDLE hearing of a delivery, POP3 and IMAP on one mailbox, a
// large message streamed, a client that never reads, and pipelining.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/TextUtil.h"
#include "tests/support/KestInstance.h"

namespace {

using namespace std::chrono_literals;
using kesttest::C;
using kesttest::Closed;
using kesttest::Conversation;
using kesttest::Raw;
using kesttest::S;
using kesttest::Step;

constexpr const char* kDomain = "example.org";
constexpr const char* kPassword = "secret";
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 *] Kest Mail Server ready";
// Passed to the server as maximuminboundmessagesize; the append row's {200001} is one byte over
// it, and the CAPABILITY after login is expected to advertise APPENDLIMIT=200000.
constexpr size_t kMaxMessage = 200000;

// The SASL PLAIN response is an empty authorization identity, NUL, user, NUL, password, then
// base64-encoded.
std::string Plain(const std::string& user, const std::string& password = kPassword) {
  return core::EncodeBase64(std::string(1, '\0') + user + '\0' + password);
}

// "{n}" for a text, the literal's marker.
std::string Marker(const std::string& text, bool plus = false) {
  // The count is in bytes of text, and "+" marks a non-synchronizing literal, which the client
  // sends without waiting for "+ Ready". For example, Marker("secret", true) gives "{6+}".
  return "{" + std::to_string(text.size()) + (plus ? "+}" : "}");
}

std::vector<Step> LoginAs(const std::string& user) {
  return {C("l LOGIN " + user + " " + kPassword), S("l OK [CAPABILITY *] Logged in")};
}

// The expected replies to SELECT INBOX. The UNSEEN line appears only when there are messages,
// since delivered messages start unseen and the first is number 1. SelectInbox(0) gives 8 steps
// and SelectInbox(2) gives 9. The "*" in expected lines stands where the reply carries values the
// rows do not fix, such as UIDs and counts.
std::vector<Step> SelectInbox(size_t messages) {
  std::vector<Step> steps{C("s SELECT INBOX"),
                          S("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)"),
                          S("* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)] Flags permitted"),
                          S("* " + std::to_string(messages) + " EXISTS"), S("* * RECENT")};
  if (messages) steps.push_back(S("* OK [UNSEEN 1] First unseen"));
  steps.push_back(S("* OK [UIDVALIDITY *] UIDs valid"));
  steps.push_back(S("* OK [UIDNEXT *] Predicted next UID"));
  steps.push_back(S("s OK [READ-WRITE] SELECT completed"));
  return steps;
}

// a is taken by value, so Then can append to it and return it without touching the caller's
// vector.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Steps are built from the user name because the name is only known once NewMailbox has made the
// row's mailbox.
struct Row {
  std::string name;
  int messages;  // delivered to the row's mailbox first, "Subject: m<n>"
  std::function<std::vector<Step>(const std::string& user)> steps;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // This row never logs in, so it exercises the not-authenticated state and ends with LOGOUT
  // closing the connection.
  rows.push_back({"capabilities and the commands of no state", 0, [](const std::string&) {
    return std::vector<Step>{C("a1 CAPABILITY"), S("* CAPABILITY IMAP4rev1 * AUTH=PLAIN"), S("a1 OK CAPABILITY completed"),
                             C("a2 SELECT INBOX"), S("a2 BAD Command not valid in this state"),
                             C("a3 NOOP"), S("a3 OK NOOP completed"),
                             C("a4 FROB"), S("a4 BAD Unknown command"),
                             C("FROB"), S("FROB BAD Missing command"),
                             C("(x NOOP"), S("* BAD Missing or invalid tag"),
                             C("a5 LOGIN"), S("a5 BAD Invalid arguments for LOGIN"),
                             C("a6 STARTTLS"), S("a6 BAD STARTTLS is not offered here"),
                             C("a7 ID NIL"), S("* ID (\"name\" \"Kest Mail Server\")"), S("a7 OK ID completed"),
                             C("a8 LOGOUT"), S("* BYE Kest Mail Server logging out"), S("a8 OK LOGOUT completed"), Closed()};
  }});
  // After a failure the address's next login waits for its answer (the
  // guessing limits), and the commands sent behind it wait with it.
  rows.push_back({"a login after a failure is answered late, the commands behind it later", 0, [](const std::string& user) {
    std::vector<Step> selected = SelectInbox(0);
    // The SELECT command is dropped from the expected steps because it is sent inside the Raw
    // below, together with the LOGIN; only its replies remain to be read.
    selected.erase(selected.begin());
    // Both lines go out in one write, so SELECT is already queued behind the delayed LOGIN and
    // must be answered after it.
    return Then({C("a LOGIN " + user + " wrong"), S("a NO [AUTHENTICATIONFAILED] Authentication failed"),
                 Raw("b LOGIN " + user + " " + kPassword + "\r\ns SELECT INBOX\r\n"), S("b OK [CAPABILITY *] Logged in")},
                selected);
  }});
  rows.push_back({"the third failed login ends the session", 0, [](const std::string& user) {
    // The three failures count together although they name two users and use both LOGIN and
    // AUTHENTICATE; the third ends the session with BYE.
    return std::vector<Step>{C("a LOGIN " + user + " wrong"), S("a NO [AUTHENTICATIONFAILED] Authentication failed"),
                             C("b LOGIN nobody@" + std::string(kDomain) + " x"), S("b NO [AUTHENTICATIONFAILED] Authentication failed"),
                             C("c AUTHENTICATE PLAIN " + Plain(user, "wrong")), S("c NO [AUTHENTICATIONFAILED] Authentication failed"),
                             S("* BYE Too many failed logins"), Closed()};
  }});
  rows.push_back({"login with literals", 0, [](const std::string& user) {
    // The user is a synchronizing literal, so the server's "+ Ready" is awaited; the password is
    // non-synchronizing and follows in the same write. Once logged in, LOGIN is refused and
    // CAPABILITY adds APPENDLIMIT.
    return std::vector<Step>{C("a LOGIN " + Marker(user)), S("+ Ready for literal data"),
                             Raw(user + " " + Marker(kPassword, true) + "\r\n" + kPassword + "\r\n"),
                             S("a OK [CAPABILITY *] Logged in"),
                             C("b CAPABILITY"), S("* CAPABILITY IMAP4rev1 * APPENDLIMIT=200000"), S("b OK CAPABILITY completed"),
                             C("c LOGIN x y"), S("c BAD Command not valid in this state")};
  }});
  rows.push_back({"AUTHENTICATE PLAIN with and without an initial response", 0, [](const std::string& user) {
    // "*" cancels the exchange, "!!!" is not base64, and an unknown mechanism gets NO rather than
    // BAD; the bare "+ " is the empty continuation.
    return std::vector<Step>{C("a AUTHENTICATE PLAIN"), S("+ "), C("*"), S("a BAD Authentication cancelled"),
                             C("b AUTHENTICATE PLAIN"), S("+ "), C("!!!"), S("b BAD Invalid base64 data"),
                             C("c AUTHENTICATE CRAM-MD5"), S("c NO Unsupported authentication mechanism"),
                             C("d AUTHENTICATE PLAIN"), S("+ "), C(Plain(user)), S("d OK [CAPABILITY *] Logged in")};
  }});
  rows.push_back({"select, fetch and the flags a fetch sets", 2, [](const std::string& user) {
    // BODY.PEEK leaves \Seen unset, while BODY[TEXT] sets it and the reply adds the new FLAGS.
    // {15} is "Subject: m2\r\n\r\n" (11+2+2) and {9} is "text m1\r\n". The first 8 bytes of the
    // stored message read "Return-P". A message number past the end is BAD, a UID past the end is
    // OK with no data, and a part that does not exist gives NIL.
    return Then(Then(LoginAs(user), SelectInbox(2)), {
        C("f1 FETCH 1:2 (FLAGS)"), S("* 1 FETCH (FLAGS (\\Recent))"), S("* 2 FETCH (FLAGS (\\Recent))"), S("f1 OK FETCH completed"),
        C("f2 FETCH 2 BODY.PEEK[HEADER.FIELDS (Subject)]"), S("* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}"),
        S("Subject: m2"), S(""), S(")"), S("f2 OK FETCH completed"),
        C("f3 UID FETCH 1:* (BODY[TEXT])"), S("* 1 FETCH (UID * BODY[TEXT] {9}"), S("text m1"), S(" FLAGS (\\Seen \\Recent))"),
        S("* 2 FETCH (UID * BODY[TEXT] {9}"), S("text m2"), S(" FLAGS (\\Seen \\Recent))"), S("f3 OK UID FETCH completed"),
        C("f4 FETCH 1 (BODY[]<0.8> BODYSTRUCTURE)"), S("* 1 FETCH (BODY[]<0> {8}"),
        S("Return-P BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 9 1 NIL NIL NIL NIL))"),
        S("f4 OK FETCH completed"),
        C("f5 FETCH 3 FLAGS"), S("f5 BAD Invalid message number"),
        C("f5 UID FETCH 999999999 FLAGS"), S("f5 OK UID FETCH completed"),
        C("f6 FETCH 1 BODY[9]"), S("* 1 FETCH (BODY[9] NIL)"), S("f6 OK FETCH completed")});
  }});
  rows.push_back({"store, search, expunge", 3, [](const std::string& user) {
    // Traced state: message 2 is \Deleted; after b only messages 2 and 3 are unseen, and NOT
    // SUBJECT m3 leaves 2. EXPUNGE renumbers the old message 3 as 2, and FLAGS replaces its flags
    // with \Deleted. UID EXPUNGE 1 names only the undeleted message 1, so nothing goes and both
    // remain.
    return Then(Then(LoginAs(user), SelectInbox(3)), {
        C("a STORE 2 +FLAGS (\\Deleted \\Flagged)"), S("* 2 FETCH (FLAGS (\\Flagged \\Deleted \\Recent))"), S("a OK STORE completed"),
        C("b STORE 1 +FLAGS.SILENT (\\Seen)"), S("b OK STORE completed"),
        C("c SEARCH DELETED"), S("* SEARCH 2"), S("c OK SEARCH completed"),
        C("d SEARCH UNSEEN NOT SUBJECT m3"), S("* SEARCH 2"), S("d OK SEARCH completed"),
        C("e SEARCH CHARSET UTF-8 TEXT \"TEXT M\" LARGER 10 SMALLER 100000"), S("* SEARCH 1 2 3"), S("e OK SEARCH completed"),
        C("f SEARCH CHARSET KOI8-R ALL"), S("f NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset"),
        C("g EXPUNGE"), S("* 2 EXPUNGE"), S("g OK EXPUNGE completed"),
        C("h UID SEARCH ALL"), S("* SEARCH * *"), S("h OK UID SEARCH completed"),
        C("i STORE 2 FLAGS (\\Deleted)"), S("* 2 FETCH (FLAGS (\\Deleted \\Recent))"), S("i OK STORE completed"),
        C("j UID EXPUNGE 1"), S("j OK UID EXPUNGE completed"),
        C("k SEARCH ALL"), S("* SEARCH 1 2"), S("k OK SEARCH completed")});
  }});
  rows.push_back({"copy and move tell the new UIDs", 2, [](const std::string& user) {
    // COPY puts two unseen copies in Trash. MOVE reports COPYUID and expunges message 1, leaving
    // one message in INBOX. A missing target gets TRYCREATE. UID MOVE 1:* then takes the one
    // remaining message.
    return Then(Then(LoginAs(user), SelectInbox(2)), {
        C("a COPY 1:2 Trash"), S("a OK [COPYUID * * *] COPY completed"),
        C("b MOVE 1 Junk"), S("* OK [COPYUID * * *] Moved"), S("* 1 EXPUNGE"), S("b OK MOVE completed"),
        C("c COPY 1 Nowhere"), S("c NO [TRYCREATE] No such mailbox"),
        C("d STATUS Trash (MESSAGES UNSEEN)"), S("* STATUS \"Trash\" (MESSAGES 2 UNSEEN 2)"), S("d OK STATUS completed"),
        C("e UID MOVE 1:* Trash"), S("* OK [COPYUID * * *] Moved"), S("* 1 EXPUNGE"), S("e OK UID MOVE completed")});
  }});
  rows.push_back({"append with literals, and literals refused before they are read", 0, [](const std::string& user) {
    // a waits for the continuation; b and c send their data at once, and c's data is read before
    // TRYCREATE. d is one byte over the limit and is refused before reading, and the session goes
    // on; e shows LOGIN literals have their own bound. f counts only the message appended with
    // \Seen. g's data would follow unasked, so the expected answer is BYE and a close.
    const std::string message = "Subject: appended\r\n\r\nbody\r\n";
    return Then(LoginAs(user), {
        C("a APPEND INBOX (\\Seen) " + Marker(message)), S("+ Ready for literal data"), Raw(message + "\r\n"),
        S("a OK [APPENDUID * *] APPEND completed"),
        C("b APPEND Drafts (\\Draft) \"01-Jan-2024 10:00:00 +0000\" " + Marker(message, true)), Raw(message + "\r\n"),
        S("b OK [APPENDUID * *] APPEND completed"),
        C("c APPEND Nowhere " + Marker(message, true)), Raw(message + "\r\n"), S("c NO [TRYCREATE] No such mailbox"),
        C("d APPEND INBOX {200001}"), S("d NO [TOOBIG] Literal too large"),
        C("e LOGIN {65537}"), S("e NO [TOOBIG] Literal too large"),
        C("f STATUS INBOX (MESSAGES UNSEEN)"), S("* STATUS \"INBOX\" (MESSAGES 1 UNSEEN 0)"), S("f OK STATUS completed"),
        C("g APPEND INBOX {200001+}"), S("* BYE Literal too large"), Closed()});
  }});
  rows.push_back({"folders: create, rename, delete, list, subscribe", 0, [](const std::string& user) {
    // "." is the hierarchy separator, so Work.Kest makes Work a parent with children, while "work"
    // is a separate name. DELETE Work is refused while it has a child. RENAME carries Work.Kest
    // along to Old.Kest, as LSUB shows. Unsubscribing Sent drops it from LSUB and its \Subscribed
    // attribute.
    return Then(LoginAs(user), {
        C("a CREATE Work.Kest"), S("a OK CREATE completed"),
        C("b CREATE work"), S("b OK CREATE completed"),
        C("c CREATE INBOX"), S("c NO [ALREADYEXISTS] Mailbox already exists"),
        C("d CREATE \"bad..name\""), S("d NO [CANNOT] Invalid mailbox name"),
        C("e LIST \"\" \"\""), S("* LIST (\\Noselect) \".\" \"\""), S("e OK LIST completed"),
        C("f LIST \"\" W%"), S("* LIST (\\HasChildren) \".\" \"Work\""), S("f OK LIST completed"),
        C("g LIST \"\" *"), S("* LIST (\\HasNoChildren) \".\" \"INBOX\""), S("* LIST (\\HasNoChildren \\Drafts) \".\" \"Drafts\""),
        S("* LIST (\\HasNoChildren \\Junk) \".\" \"Junk\""), S("* LIST (\\HasNoChildren \\Sent) \".\" \"Sent\""),
        S("* LIST (\\HasNoChildren \\Trash) \".\" \"Trash\""), S("* LIST (\\HasChildren) \".\" \"Work\""),
        S("* LIST (\\HasNoChildren) \".\" \"Work.Kest\""), S("* LIST (\\HasNoChildren) \".\" \"work\""), S("g OK LIST completed"),
        C("h DELETE Work"), S("h NO [CANNOT] *"),
        C("i RENAME Work Old"), S("i OK RENAME completed"),
        C("j SUBSCRIBE Old.Kest"), S("j OK SUBSCRIBE completed"),
        C("k UNSUBSCRIBE Sent"), S("k OK UNSUBSCRIBE completed"),
        C("l LSUB \"\" *"), S("* LSUB () \".\" \"INBOX\""), S("* LSUB () \".\" \"Drafts\""), S("* LSUB () \".\" \"Junk\""),
        S("* LSUB () \".\" \"Old.Kest\""), S("* LSUB () \".\" \"Trash\""), S("l OK LSUB completed"),
        C("m LIST (SPECIAL-USE) \"\" * RETURN (SUBSCRIBED)"), S("* LIST (\\HasNoChildren \\Subscribed \\Drafts) \".\" \"Drafts\""),
        S("* LIST (\\HasNoChildren \\Subscribed \\Junk) \".\" \"Junk\""), S("* LIST (\\HasNoChildren \\Sent) \".\" \"Sent\""),
        S("* LIST (\\HasNoChildren \\Subscribed \\Trash) \".\" \"Trash\""), S("m OK LIST completed"),
        C("n DELETE Old.Kest"), S("n OK DELETE completed"),
        C("o DELETE INBOX"), S("o NO [CANNOT] *"),
        C("p NAMESPACE"), S("* NAMESPACE ((\"\" \".\")) NIL NIL"), S("p OK NAMESPACE completed"),
        C("q ENABLE CONDSTORE"), S("* ENABLED"), S("q OK ENABLE completed")});
  }});
  rows.push_back({"examine is read-only; close expunges, unselect does not", 2, [](const std::string& user) {
    // Under EXAMINE, STORE is refused and BODY[TEXT] adds no \Seen. UNSELECT leaves both \Deleted
    // messages in place (STATUS 2); CLOSE expunges them (STATUS 0) and leaves no mailbox selected,
    // so FETCH is BAD.
    return Then(LoginAs(user), {
        C("a EXAMINE INBOX"), S("* FLAGS *"), S("* OK [PERMANENTFLAGS ()] Flags permitted"), S("* 2 EXISTS"), S("* * RECENT"),
        S("* OK [UNSEEN 1] First unseen"), S("* OK [UIDVALIDITY *] UIDs valid"), S("* OK [UIDNEXT *] Predicted next UID"),
        S("a OK [READ-ONLY] EXAMINE completed"),
        C("b STORE 1 +FLAGS (\\Deleted)"), S("b NO [READ-ONLY] *"),
        C("c FETCH 1 BODY[TEXT]"), S("* 1 FETCH (BODY[TEXT] {9}"), S("text m1"), S(")"), S("c OK FETCH completed"),
        C("d SELECT INBOX"), S("* FLAGS *"), S("* OK [PERMANENTFLAGS (*)] Flags permitted"), S("* 2 EXISTS"), S("* * RECENT"),
        S("* OK [UNSEEN 1] First unseen"), S("* OK [UIDVALIDITY *] UIDs valid"), S("* OK [UIDNEXT *] Predicted next UID"),
        S("d OK [READ-WRITE] SELECT completed"),
        C("e STORE 1:2 +FLAGS.SILENT (\\Deleted)"), S("e OK STORE completed"),
        C("f UNSELECT"), S("f OK UNSELECT completed"),
        C("g STATUS INBOX (MESSAGES)"), S("* STATUS \"INBOX\" (MESSAGES 2)"), S("g OK STATUS completed"),
        C("h SELECT INBOX"), S("* FLAGS *"), S("* OK *"), S("* 2 EXISTS"), S("* * RECENT"), S("* OK [UNSEEN 1] First unseen"),
        S("* OK [UIDVALIDITY *] UIDs valid"),
        S("* OK [UIDNEXT *] Predicted next UID"), S("h OK [READ-WRITE] SELECT completed"),
        C("i CLOSE"), S("i OK CLOSE completed"),
        C("j STATUS INBOX (MESSAGES)"), S("* STATUS \"INBOX\" (MESSAGES 0)"), S("j OK STATUS completed"),
        C("k FETCH 1 FLAGS"), S("k BAD Command not valid in this state")});
  }});
  rows.push_back({"a line over the bound ends the session", 0, [](const std::string&) {
    // 70000 bytes with no line end exceed the command line bound, and the session ends without a
    // tagged reply.
    return std::vector<Step>{Raw("a NOOP " + std::string(70000, 'x')), S("* BYE Command line too long"), Closed()};
  }});
  return rows;
}

class ImapConversation : public ::testing::Test {
 protected:
  // One server serves the whole suite; every row and test gets its own mailbox, so they share no
  // messages.
  static void SetUpTestSuite() {
    imapPort = kesttest::FreePort();
    kest = new kesttest::KestInstance({"listen imap 127.0.0.1:" + std::to_string(imapPort),
                                       "maximuminboundmessagesize " + std::to_string(kMaxMessage)});
    kest->AddDomain(kDomain);
  }
  static void TearDownTestSuite() {
    delete kest;
    kest = nullptr;
  }

  // A fresh mailbox with n messages "Subject: m<i>\r\n\r\ntext m<i>\r\n".
  static std::string NewMailbox(const std::string& name, int messages) {
    const std::string user = name + "@" + kDomain;
    kest->AddMailBox(user, kPassword);
    // Messages are numbered from 1, so message n has "Subject: m<n>" and body "text m<n>".
    for (int i = 1; i <= messages; ++i) {
      kest->Deliver("ann@example.com", {user}, "Subject: m" + std::to_string(i) + "\r\n\r\ntext m" + std::to_string(i) + "\r\n");
    }
    return user;
  }

  static kesttest::KestInstance* kest;
  static uint16_t imapPort;
};

kesttest::KestInstance* ImapConversation::kest = nullptr;
uint16_t ImapConversation::imapPort = 0;

TEST_F(ImapConversation, EveryRowWholeAndCutIntoPieces) {
  const std::vector<Row> rows = Rows();
  // A split of 0 sends each row's lines whole, and 7 cuts them into 7-byte pieces. The user name
  // includes both the row and the split, so each run gets a fresh mailbox. The greeting is
  // prepended as the first expected line, and an empty result from RunConversation counts as a
  // pass.
  for (size_t split : {size_t{0}, size_t{7}}) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string user = NewMailbox("row" + std::to_string(i) + "s" + std::to_string(split), rows[i].messages);
      Conversation conversation{rows[i].name, Then({S(kGreeting)}, rows[i].steps(user))};
      EXPECT_EQ(kesttest::RunConversation(imapPort, conversation, split), "") << (split ? "in pieces" : "whole");
    }
  }
}

// A line client that reads until a tagged reply.
std::string UntilTagged(kesttest::LineClient& client, const std::string& tag, std::chrono::milliseconds limit = 10s) {
  // Lines are joined with "\n". Reading stops at the first line that begins with the tag and a
  // space, or at an empty line; the space keeps tag "e" from stopping at "e2 OK".
  std::string text;
  for (;;) {
    const std::string line = client.ReadLine(limit);
    text += line + "\n";
    if (line.rfind(tag + " ", 0) == 0 || line.empty()) return text;
  }
}

// The greeting is read and discarded. Each ASSERT returns only from LogIn, not from the calling
// test.
void LogIn(kesttest::LineClient& client, const std::string& user, bool select = true) {
  client.ReadLine();
  client.Send("l LOGIN " + user + " " + kPassword + "\r\n");
  ASSERT_NE(UntilTagged(client, "l").find("l OK"), std::string::npos);
  if (!select) return;
  client.Send("s SELECT INBOX\r\n");
  ASSERT_NE(UntilTagged(client, "s").find("s OK"), std::string::npos);
}

TEST_F(ImapConversation, IdleHearsOfADeliveryWithinASecond) {
  const std::string user = NewMailbox("idle", 1);
  kesttest::LineClient client(imapPort);
  LogIn(client, user);
  client.Send("i IDLE\r\n");
  ASSERT_EQ(client.ReadLine(), "+ idling");
  // The failure message gives the time Deliver took, so a slow delivery can be told apart from a
  // slow notice.
  const auto before = std::chrono::steady_clock::now();
  kest->Deliver("ann@example.com", {user}, "Subject: new\r\n\r\nnew\r\n");
  const auto delivered = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadLine(2s), "* 2 EXISTS");
  const auto heard = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadLine(), "* 2 RECENT");
  EXPECT_LT(heard - delivered, 1s) << "the delivery took " << std::chrono::duration<double>(delivered - before).count() << " s";
  client.Send("DONE\r\n");
  EXPECT_EQ(client.ReadLine(), "i OK IDLE terminated");
}

// A message deleted over POP3 leaves the IMAP session at its next command;
// one expunged over IMAP is gone from the next POP3 session.
TEST_F(ImapConversation, Pop3AndImapShareAMailbox) {
  // POP3 deletes message 2, and QUIT commits the deletion. IMAP learns of it at its next command
  // as "* 2 EXPUNGE", and the STORE and EXPUNGE sent in one write then remove message 1. The fresh
  // POP3 session reads the greeting and the USER and PASS replies before STAT reports one message.
  const std::string user = NewMailbox("shared", 3);
  kesttest::LineClient imap(imapPort);
  LogIn(imap, user);
  kesttest::LineClient pop3(kest->pop3Port);
  pop3.ReadLine();
  for (const std::string& line : {"USER " + user, std::string("PASS ") + kPassword, std::string("DELE 2"), std::string("QUIT")}) {
    pop3.Send(line + "\r\n");
    EXPECT_EQ(pop3.ReadLine().substr(0, 3), "+OK") << line;
  }
  imap.Send("n NOOP\r\n");
  EXPECT_EQ(UntilTagged(imap, "n"), "* 2 EXPUNGE\nn OK NOOP completed\n");
  imap.Send("e STORE 1 +FLAGS.SILENT (\\Deleted)\r\ne2 EXPUNGE\r\n");
  EXPECT_EQ(UntilTagged(imap, "e"), "e OK STORE completed\n");
  EXPECT_EQ(UntilTagged(imap, "e2"), "* 1 EXPUNGE\ne2 OK EXPUNGE completed\n");
  kesttest::LineClient again(kest->pop3Port);
  again.ReadLine();
  again.Send("USER " + user + "\r\nPASS " + kPassword + "\r\nSTAT\r\n");
  again.ReadLine();
  again.ReadLine();
  EXPECT_EQ(again.ReadLine().substr(0, 5), "+OK 1") << "one message left";
}

size_t ChildPeakKiB(const kesttest::KestInstance& kest) {
  // Reads the child's pid from its pid file, then returns VmHWM, the peak resident size in kB,
  // from /proc; stoul skips the spaces after the colon. It returns 0 if the line is missing.
  const std::string pid = kesttest::ReadFile(kest.Dir() + "kest.child.pid");
  std::ifstream status("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A message far larger than any buffer comes in (APPEND) and goes out
// (FETCH) whole, byte for byte, and the server's memory does not grow by its
// size on either way; a part of it too.
TEST(ImapLargeMessage, IsStreamedNotHeld) {
  const uint16_t port = kesttest::FreePort();
  kesttest::KestInstance kest({"listen imap 127.0.0.1:" + std::to_string(port), "maximuminboundmessagesize 60000000"});
  kest.AddDomain(kDomain);
  const std::string user = std::string("big@") + kDomain;
  kest.AddMailBox(user, kPassword);
  std::string message = "Subject: big\r\n\r\n";
  // Builds roughly 40 MB of numbered lines, under the 60000000 limit set above.
  for (size_t line = 0; message.size() < 40'000'000; ++line) message += "line " + std::to_string(line) + " of the big message\r\n";
  kesttest::LineClient client(port);
  LogIn(client, user, false);
  const size_t before = ChildPeakKiB(kest);
  // A non-synchronizing literal, so the whole message goes out in one send without waiting for a
  // continuation.
  client.Send("a APPEND INBOX {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n");
  ASSERT_NE(UntilTagged(client, "a", 60s).find("a OK [APPENDUID"), std::string::npos);
  client.Send("s SELECT INBOX\r\n");
  UntilTagged(client, "s");
  client.Send("f FETCH 1 (RFC822.SIZE BODY.PEEK[])\r\n");
  const std::string head = client.ReadLine(30s);
  EXPECT_EQ(head, "* 1 FETCH (RFC822.SIZE " + std::to_string(message.size()) + " BODY[] {" + std::to_string(message.size()) + "}");
  const std::string body = client.ReadBytes(message.size(), 60s);
  EXPECT_TRUE(body == message) << "the message came back different";
  EXPECT_EQ(client.ReadLine(), ")");
  EXPECT_EQ(client.ReadLine(), "f OK FETCH completed");
  client.Send("p FETCH 1 BODY.PEEK[TEXT]<30000000.20>\r\n");
  EXPECT_EQ(client.ReadLine(30s), "* 1 FETCH (BODY[TEXT]<30000000> {20}");
  // BODY[TEXT] starts after the 16-byte header "Subject: big\r\n\r\n", so byte 30000000 of the
  // text is byte 30000016 of the message.
  EXPECT_EQ(client.ReadBytes(20), message.substr(16 + 30000000, 20));
  EXPECT_EQ(client.ReadLine(), ")");
  const size_t after = ChildPeakKiB(kest);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory in quarantine: the peak says nothing there
  // The allowance is 16 MiB (16 * 1024 KiB), well under the 40 MB message, so holding the message
  // in memory would show.
  EXPECT_LT(after, before + 16 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
#endif
}

// A client that sends commands and never reads: the server stops reading
// it (its output bound) and serves another client meanwhile; when it reads
// at last, every reply is there in order.
TEST_F(ImapConversation, AClientThatNeverReadsHoldsOnlyItself) {
  const std::string user = NewMailbox("stuck", 0);
  // 18 header bytes plus 100000 plus CR LF make 100020 bytes, so each FETCH literal begins "{100".
  // The two appends from a separate connection make every FETCH 1:* about 200 KB, and 200 of them
  // queue about 40 MB that stuck does not read.
  std::string big = "Subject: stuck\r\n\r\n" + std::string(100000, 'x') + "\r\n";
  {
    kesttest::LineClient filler(imapPort);
    LogIn(filler, user, false);
    for (int i = 0; i < 2; ++i) {
      filler.Send("a APPEND INBOX {" + std::to_string(big.size()) + "+}\r\n" + big + "\r\n");
      UntilTagged(filler, "a");
    }
  }
  kesttest::LineClient stuck(imapPort);
  LogIn(stuck, user);
  std::string commands;
  for (int i = 0; i < 200; ++i) commands += "f" + std::to_string(i) + " FETCH 1:* BODY.PEEK[]\r\n";
  stuck.Send(commands);
  std::this_thread::sleep_for(1s);
  // The wait of one second gives the server time to fill stuck's output before another client must
  // get its greeting and NOOP answered within two seconds.
  kesttest::LineClient other(imapPort);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.ReadLine(5s).substr(0, 4), "* OK");
  other.Send("n NOOP\r\n");
  EXPECT_EQ(other.ReadLine(5s), "n OK NOOP completed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int i = 0; i < 200; ++i) {
    const std::string tag = "f" + std::to_string(i);
    EXPECT_EQ(stuck.ReadLine(10s).substr(0, 22), "* 1 FETCH (BODY[] {100") << tag;
    stuck.ReadBytes(big.size());
    EXPECT_EQ(stuck.ReadLine(), ")");
    EXPECT_EQ(stuck.ReadLine().substr(0, 22), "* 2 FETCH (BODY[] {100") << tag;
    stuck.ReadBytes(big.size());
    EXPECT_EQ(stuck.ReadLine(), ")");
    ASSERT_EQ(stuck.ReadLine(), tag + " OK FETCH completed");
  }
}

TEST_F(ImapConversation, PipelinedCommandsAreAnsweredInOrder) {
  const std::string user = NewMailbox("pipe", 2);
  kesttest::LineClient client(imapPort);
  client.ReadLine();
  std::string commands = "l LOGIN " + user + " " + kPassword + "\r\ns SELECT INBOX\r\n";
  // All 100 commands follow LOGIN and SELECT in one write, ending with LOGOUT. Each UntilTagged
  // must start with that command's own untagged FETCH, so an answer out of order would show.
  for (int i = 0; i < 100; ++i) commands += "n" + std::to_string(i) + " UID FETCH 1:* (FLAGS)\r\n";
  commands += "z LOGOUT\r\n";
  client.Send(commands);
  UntilTagged(client, "l");
  UntilTagged(client, "s");
  for (int i = 0; i < 100; ++i) {
    const std::string tag = "n" + std::to_string(i);
    EXPECT_EQ(UntilTagged(client, tag).substr(0, 10), "* 1 FETCH ") << tag;
  }
  EXPECT_EQ(client.ReadLine(), "* BYE Kest Mail Server logging out");
}

}  // namespace
