/*
 * Runs the DNS-based sender checks for the SMTP thread: block-list lookups on the peer address,
 * and a per-message SPF, DKIM and DMARC check fed with the message as it arrives. Every
 * outstanding lookup sits in pending_ under its lookup id and names its connection by id, plus
 * either a block-list slot or a check request. Block lists start at MAIL, or at the latest at
 * RCPT, and hold that RCPT until every list has answered. A check is created by StartMessage, fed
 * by MessageData, and closed by AwaitCheck. OnWake routes DNS answers, replays held recipients,
 * finishes checks and enforces deadlines; NextDueMs says when OnWake is next needed.
 */
#include "smtp/MailAuthChecks.h"

#include <algorithm>
#include <cstdlib>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "mailauth/AuthResults.h"
#include "mailauth/Settings.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "smtp/SmtpServer.h"

namespace smtp {
namespace {

constexpr const char* kChecksLate = "451 4.7.0 The sender could not be checked in time; try again later";
constexpr const char* kDmarcRefusal = "550 5.7.1 Message refused: the DMARC policy of ";
constexpr const char* kChecksLog = "Mail authentication: ";
constexpr const char* kListedLog = "Listed by ";
constexpr const char* kListRefusedLog = "Block list refuses to answer (counted as not listed): ";
constexpr const char* kDmarcRejectLog = "Refused by DMARC policy: ";
constexpr const char* kChecksLateLog = "Mail authentication did not end in time";
// One MiB: a header whose blank line is not within the first MiB of the file is left as it is.
constexpr size_t kMaxHeaderRewrite = 1 << 20;

// Compares tick counts across wraparound: at = 0xFFFFFF00 and now = 0x10 give now - at = 0x110,
// positive, so the deadline has passed.
bool Passed(uint32_t at, uint32_t now) { return static_cast<int32_t>(now - at) >= 0; }

uint32_t CheckWaitMs() {
  // The environment can only shorten the wait: a value outside 1 to kCheckWaitMs - 1, or text that
  // strtol reads as 0, leaves the default.
  if (const char* text = std::getenv(kCheckWaitEnvironment)) {
    long value = std::strtol(text, nullptr, 10);
    if (value > 0 && value < static_cast<long>(kCheckWaitMs)) return static_cast<uint32_t>(value);
  }
  return kCheckWaitMs;
}

// A connection accepted on an implicit-TLS address: a submission client,
// which logs in; its block lists wait until it is known not to.
bool OnSubmissionAddress(const TConnectionRecord& c) {
  platform::SocketAddress local = c.socket.LocalAddress();
  for (size_t i = 0; i < core::SMTPSListenList.Count(); ++i) {
    const platform::SocketAddress& entry = core::SMTPSListenList.Items(i);
    // A listener on the zero address matches any local address that has the same port.
    if (entry.Port() == local.Port() && (platform::IsZeroAddress(entry.address) || entry.address == local.address))
      return true;
  }
  return false;
}

TConnectionRecord* Find(std::vector<std::unique_ptr<TConnectionRecord>>& connections, uint64_t id) {
  // Removed records are skipped, so answers that arrive for a closed connection are dropped.
  for (auto& c : connections)
    if (c->id == id && !c->removed) return c.get();
  return nullptr;
}

std::string Summary(const mailauth::CheckVerdict& v) {
  // Gives e.g. "spf=X dkim=Y,Z dmarc=W", with one DKIM entry per signature, or "none" when there
  // is none.
  std::string text = std::string("spf=") + mailauth::SpfResultName(v.spf.result) + " dkim=";
  if (v.dkim.empty()) text += "none";
  for (size_t i = 0; i < v.dkim.size(); ++i)
    text += (i ? "," : "") + std::string(mailauth::DkimResultName(v.dkim[i].result));
  return text + " dmarc=" + mailauth::DmarcResultName(v.dmarc.result);
}

// A header that carries Authentication-Results fields in this server's
// name loses them before the message is stored (RFC 8601 5): they were
// not written here.
bool RemoveForgedResults(platform::File& file) {
  int64_t size = file.Size();
  std::string head(static_cast<size_t>(std::min<int64_t>(size, kMaxHeaderRewrite)), '\0');
  // A short read fails the whole rewrite; the caller then refuses the message.
  if (file.ReadAt(head.data(), head.size(), 0) != static_cast<long>(head.size())) return false;
  size_t blank = head.find("\r\n\r\n");
  if (blank == std::string::npos) return true;
  size_t removed = 0;
  // The header passed ends just after the CRLF of its last field, so the blank line stays in rest.
  std::string header = mailauth::WithoutOwnAuthResults(std::string_view(head).substr(0, blank + 2),
                                                       core::Settings.serverHostName, removed);
  if (removed == 0) return true;
  // rest is sized from the full file size, not from head, so the body is read entirely even when
  // it lies beyond the first MiB.
  std::string rest(static_cast<size_t>(size) - (blank + 2), '\0');
  if (file.ReadAt(rest.data(), rest.size(), static_cast<int64_t>(blank + 2)) != static_cast<long>(rest.size()))
    return false;
  std::string rewritten = header + rest;
  // Truncate is needed because the rewritten file is shorter; the old tail would otherwise remain
  // after it.
  return file.WriteAllAt(rewritten.data(), rewritten.size(), 0) && file.Truncate(static_cast<int64_t>(rewritten.size()));
}

}  // namespace

MailAuthService::MailAuthService(platform::SocketEvents& events, dns::ResolverOptions options)
    : resolver_(events, options), checkWaitMs_(CheckWaitMs()) {}

MailAuthService::~MailAuthService() = default;

void MailAuthService::AtSender(TConnectionRecord& c) {
  // Submission clients are skipped here; AtRecipient still starts their lookups if they reach RCPT
  // without logging in.
  if (!OnSubmissionAddress(c)) StartBlockLists(c);
}

void MailAuthService::StartBlockLists(TConnectionRecord& c) {
  MailAuthSession& s = c.mailAuth;
  if (s.blockListsStarted) return;
  // The flag is set before the early return below, so a skipped peer is not looked up again for
  // later messages on the connection.
  s.blockListsStarted = true;
  const std::vector<std::string>& lists = mailauth::ActiveSettings().blockLists;
  // Logged-in, white-listed and address-authorised peers are never looked up.
  if (lists.empty() || !c.authUser.empty() || core::WhiteList.Contains(c.peerIPv4) ||
      IsAuthIP("", c.peerIPv4.data(), 4) != 0)
    return;
  mailauth::IpAddress peer = mailauth::IpAddress::V4(c.peerIPv4);
  for (const std::string& list : lists) {
    BlockListLookup lookup;
    lookup.list = list;
    lookup.id = resolver_.Start(dns::LookupKind::kA, mailauth::DnsblQueryName(peer, list));
    // The index is the size before push_back, which is this lookup's slot in blockLists.
    pending_[lookup.id] = Pending{c.id, true, s.blockLists.size(), {}};
    s.blockLists.push_back(std::move(lookup));
  }
}

MailAuthService::RecipientStep MailAuthService::AtRecipient(TConnectionRecord& c, const std::string& argument) {
  MailAuthSession& s = c.mailAuth;
  StartBlockLists(c);
  for (const BlockListLookup& b : s.blockLists) {
    if (!b.answered) {
      s.waitingForBlockLists = true;
      // Only the raw argument is kept; BlockListsDone replays it as a fresh RCPT once every list
      // has answered.
      s.heldRecipient = argument;
      return RecipientStep::kWait;
    }
  }
  for (const BlockListLookup& b : s.blockLists) {
    // The first list that reports the peer decides the refusal; every other answer, including a
    // refusal to answer, counts as not listed.
    if (b.answer != mailauth::DnsblAnswer::kListed) continue;
    core::WriteLog(SMTPLogPrefix(c) + "Inp: RCPT " + argument);
    Reply(c, mailauth::DnsblRefusal(c.peerIPText, b.list));
    return RecipientStep::kRefused;
  }
  return RecipientStep::kGoOn;
}

void MailAuthService::StartMessage(TConnectionRecord& c, bool authorised) {
  // Authorised clients and disabled checks leave check empty, so MessageData ignores the data and
  // AwaitCheck returns false.
  c.mailAuth.check.reset();
  if (authorised || !mailauth::ActiveSettings().checks) return;
  mailauth::CheckInput input;
  input.ip = mailauth::IpAddress::V4(c.peerIPv4);
  input.helo = c.heloName;
  input.sender = c.sender;
  input.receiver = core::Settings.serverHostName;
  input.now = platform::UnixTime();
  // A value from 0 to 99 drawn from the secure random source.
  input.sample = static_cast<int>(platform::SecureRandomValue<uint32_t>() % 100);
  c.mailAuth.check = std::make_unique<mailauth::MessageCheck>(input);
  StartRequests(c);
}

void MailAuthService::MessageData(TConnectionRecord& c, std::string_view chunk) {
  if (c.mailAuth.check) c.mailAuth.check->FeedWire(chunk);
}

void MailAuthService::StartRequests(TConnectionRecord& c) {
  // Called again after every answer, because a check can ask for further lookups once earlier ones
  // are in.
  for (mailauth::CheckRequest& request : c.mailAuth.check->TakeRequests()) {
    dns::LookupId id = resolver_.Start(request.kind, request.name);
    pending_[id] = Pending{c.id, false, 0, std::move(request)};
  }
}

bool MailAuthService::AwaitCheck(SmtpThread& thread, TConnectionRecord& c, const std::string& lastBytes) {
  MailAuthSession& s = c.mailAuth;
  if (!s.check) return false;
  s.check->FinishMessage();
  StartRequests(c);
  s.lastBytes = lastBytes;
  s.checking = true;
  // Both the connection's input and its idle timing wait on the delivering flag until CheckDone
  // clears it.
  s.checkDeadline = platform::TickCount() + checkWaitMs_;
  c.delivering = true;  // input waits, and the session is not idle
  c.state = csReady;
  // If every answer is already in, no DNS reply will come to trigger OnWake, so the check is
  // finished here.
  if (s.check->Done()) CheckDone(thread, c, true);
  return true;
}

void MailAuthService::DropMessage(TConnectionRecord& c) {
  c.mailAuth.check.reset();
  c.mailAuth.checking = false;
  std::erase_if(pending_, [&](const auto& entry) {
    // Block-list lookups belong to the connection rather than to the message, so they stay
    // pending.
    if (entry.second.connection != c.id || entry.second.blockList) return false;
    resolver_.Cancel(entry.first);
    return true;
  });
}

void MailAuthService::CheckDone(SmtpThread& thread, TConnectionRecord& c, bool inTime) {
  MailAuthSession& s = c.mailAuth;
  s.checking = false;
  c.delivering = false;
  if (!inTime) {
    core::WriteLog(SMTPLogPrefix(c) + kChecksLateLog);
    DropMessage(c);
    RefuseMessage(thread, c, kChecksLate);
    return;
  }
  // The verdict and the parsed header are read before DropMessage, which destroys the check.
  mailauth::CheckVerdict verdict = s.check->Verdict();
  size_t forged = 0;
  mailauth::WithoutOwnAuthResults(s.check->Header(), core::Settings.serverHostName, forged);
  DropMessage(c);
  core::WriteLog(SMTPLogPrefix(c) + kChecksLog + Summary(verdict));
  // With dmarcReject off, a failed reject policy falls through to the line below and adds
  // kQuarantineScore, just as a quarantine policy does.
  if (verdict.dmarc.result == mailauth::DmarcResult::kFail &&
      verdict.dmarc.disposition == mailauth::DmarcPolicy::kReject && mailauth::ActiveSettings().dmarcReject) {
    core::WriteLog(SMTPLogPrefix(c) + kDmarcRejectLog + verdict.dmarc.fromDomain);
    RefuseMessage(thread, c,
                  kDmarcRefusal + verdict.dmarc.fromDomain + " is reject (" + verdict.dmarc.reason + ")");
    return;
  }
  if (verdict.dmarc.result == mailauth::DmarcResult::kFail &&
      verdict.dmarc.disposition != mailauth::DmarcPolicy::kNone)
    c.spamScore += kQuarantineScore;
  if (forged > 0 && !RemoveForgedResults(c.tempFile->Handle())) {
    RefuseMessage(thread, c, "451 Requested action aborted: local error in processing");
    return;
  }
  AcceptMessage(thread, c, s.lastBytes,
                mailauth::AuthenticationResults(core::Settings.serverHostName, verdict));
}

void MailAuthService::BlockListsDone(SmtpThread& thread, TConnectionRecord& c) {
  MailAuthSession& s = c.mailAuth;
  s.waitingForBlockLists = false;
  // The held recipient is cleared before the replay; because every list has now answered,
  // AtRecipient lets it go on.
  std::string argument = std::exchange(s.heldRecipient, {});
  ProcessSMTPCommand(thread, c, "rcpt", argument);
  // Input that arrived while the recipient was held is then processed, unless the replay closed
  // the connection.
  if (!c.removed) ProcessSmtpInput(thread, c);
}

void MailAuthService::OnWake(SmtpThread& thread, std::vector<std::unique_ptr<TConnectionRecord>>& connections) {
  resolver_.Service();
  std::vector<uint64_t> touched;
  for (dns::LookupResult& result : resolver_.TakeFinished()) {
    auto found = pending_.find(result.id);
    if (found == pending_.end()) continue;
    // The entry is moved out and erased first, so StartRequests can add entries to pending_ while
    // this one is handled.
    Pending p = std::move(found->second);
    pending_.erase(found);
    TConnectionRecord* c = Find(connections, p.connection);
    if (!c) continue;
    if (p.blockList) {
      BlockListLookup& b = c->mailAuth.blockLists[p.index];
      b.answered = true;
      b.answer = mailauth::JudgeDnsblAnswer(result);
      if (b.answer == mailauth::DnsblAnswer::kListed) core::WriteLog(SMTPLogPrefix(*c) + kListedLog + b.list);
      // A list that refuses to answer is logged only once while this service lives, not once per
      // connection.
      if (b.answer == mailauth::DnsblAnswer::kRefused && refusalLogged_.insert(b.list).second)
        core::WriteLog(SMTPLogPrefix(*c) + kListRefusedLog + b.list);
    } else if (c->mailAuth.check) {
      c->mailAuth.check->Give(p.request, result);
      StartRequests(*c);
    }
    // An id may appear twice here; once its wait or check has ended, the flags stop a second pass
    // from repeating the work.
    touched.push_back(c->id);
  }
  for (uint64_t id : touched) {
    // Connections are looked up again by id because BlockListsDone can run commands that close
    // them.
    TConnectionRecord* c = Find(connections, id);
    if (!c) continue;
    MailAuthSession& s = c->mailAuth;
    if (s.waitingForBlockLists &&
        std::all_of(s.blockLists.begin(), s.blockLists.end(), [](const BlockListLookup& b) { return b.answered; }))
      BlockListsDone(thread, *c);
    if (s.checking && s.check && s.check->Done()) CheckDone(thread, *c, true);
  }
  uint32_t now = platform::TickCount();
  // Checks still unfinished at their deadline end with a temporary refusal.
  for (auto& c : connections)
    if (!c->removed && c->mailAuth.checking && Passed(c->mailAuth.checkDeadline, now)) CheckDone(thread, *c, false);
}

uint32_t MailAuthService::NextDueMs(const std::vector<std::unique_ptr<TConnectionRecord>>& connections) const {
  uint32_t due = resolver_.NextDueMs();
  uint32_t now = platform::TickCount();
  for (const auto& c : connections) {
    if (c->removed || !c->mailAuth.checking) continue;
    // A deadline 200 ms ahead with the resolver due in 500 ms gives 200; a deadline already past
    // gives 0.
    int32_t left = static_cast<int32_t>(c->mailAuth.checkDeadline - now);
    due = std::min(due, left <= 0 ? 0u : static_cast<uint32_t>(left));
  }
  return due;
}

void MailAuthService::Free(TConnectionRecord& c) {
  // Unlike DropMessage, this cancels the block-list lookups too, since the whole connection is
  // going.
  std::erase_if(pending_, [&](const auto& entry) {
    if (entry.second.connection != c.id) return false;
    resolver_.Cancel(entry.first);
    return true;
  });
  c.mailAuth = MailAuthSession();
}

}  // namespace smtp
