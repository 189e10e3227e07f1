// The receiving side's mail authentication: DNS block lists asked for each
// peer while its session goes on and consulted at RCPT, and SPF, DKIM and
// DMARC checked for every message from a peer that may not relay, on the
// SMTP thread's own resolver. Nothing here waits: the lookups run on the
// thread's loop, and a session whose answer is not in holds its input
// (its RCPT, or its end-of-data reply) while the others go on. The
// end-of-data reply waits at most kCheckWaitMs, then the message is
// refused for now with "451 4.7.0".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dns/Resolver.h"
#include "mailauth/Dnsbl.h"
#include "mailauth/MessageCheck.h"

namespace smtp {

struct TConnectionRecord;
class SmtpThread;

inline constexpr uint32_t kCheckWaitMs = 20000;
// Names the environment variable through which test instances shorten that
// wait (milliseconds); it can never lengthen it.
inline constexpr char kCheckWaitEnvironment[] = "KEST_MAILAUTH_WAIT_MS";
// What a DMARC quarantine adds to a message's spam score: enough to mark it.
inline constexpr float kQuarantineScore = 5.0f;

struct BlockListLookup {
  std::string list;
  dns::LookupId id = 0;
  bool answered = false;
  mailauth::DnsblAnswer answer = mailauth::DnsblAnswer::kNotListed;
};

// A session's part: its block list lookups and the check of its message.
struct MailAuthSession {
  std::vector<BlockListLookup> blockLists;
  bool blockListsStarted = false;
  bool waitingForBlockLists = false;
  std::string heldRecipient;  // the RCPT argument that waits for the lists
  std::unique_ptr<mailauth::MessageCheck> check;
  bool checking = false;      // the data has ended; the reply waits for the check
  uint32_t checkDeadline = 0;
  std::string lastBytes;      // of the message, for the spam scoring after the check
};

class MailAuthService {
 public:
  MailAuthService(platform::SocketEvents& events, dns::ResolverOptions options);
  ~MailAuthService();

  // A sender accepted: the block list lookups start (once a session),
  // unless the peer has logged in, is white listed, authorised by its
  // address, or came to the submission port. Not at connect: a client
  // logs in after its EHLO, and one that does is never looked up.
  void AtSender(TConnectionRecord& c);
  // RCPT from a peer that is not authorised: kWait holds the command until
  // the lists have answered; kRefused has sent the refusal.
  enum class RecipientStep { kGoOn, kWait, kRefused };
  RecipientStep AtRecipient(TConnectionRecord& c, const std::string& argument);
  // DATA accepted: the check of the message starts (SPF at once).
  void StartMessage(TConnectionRecord& c, bool authorised);
  void MessageData(TConnectionRecord& c, std::string_view chunk);
  // The data has ended: true when the reply waits for the check.
  bool AwaitCheck(SmtpThread& thread, TConnectionRecord& c, const std::string& lastBytes);
  void DropMessage(TConnectionRecord& c);

  // After every wait of the loop: answers in, sessions go on, deadlines.
  void OnWake(SmtpThread& thread, std::vector<std::unique_ptr<TConnectionRecord>>& connections);
  uint32_t NextDueMs(const std::vector<std::unique_ptr<TConnectionRecord>>& connections) const;
  void Free(TConnectionRecord& c);

 private:
  struct Pending {
    uint64_t connection = 0;
    bool blockList = false;
    size_t index = 0;  // of the block list
    mailauth::CheckRequest request{};
  };
  void StartRequests(TConnectionRecord& c);
  void StartBlockLists(TConnectionRecord& c);
  void CheckDone(SmtpThread& thread, TConnectionRecord& c, bool inTime);
  void BlockListsDone(SmtpThread& thread, TConnectionRecord& c);

  dns::Resolver resolver_;
  uint32_t checkWaitMs_;
  std::map<dns::LookupId, Pending> pending_;
  std::set<std::string> refusalLogged_;  // lists whose refusal answers were logged
};

}  // namespace smtp
