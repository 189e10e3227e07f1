// libFuzzer target: a byte stream, cut at varying points, into one IMAP
// connection handled by the real command code (framing, every command,
// FETCH streamed, IDLE) against the store double, with a mailbox of a few
// messages (one of them multipart) to log in to and folders to work on.
#include <cstddef>
#include <cstdint>

#include "core/Config.h"
#include "core/LoginLimits.h"
#include "imap/ImapServer.h"
#include "mailbox/MailBoxDouble.h"
#include "tests/fuzz/FuzzChunks.h"
#include "tests/fuzz/RunDeferred.h"

namespace {

// Runs what the loop would: a deferred login, then the rest of a FETCH.
void Drain(imap::ImapConnection& c) {
  fuzzing::RunDeferred(c);
  core::FreeSendQueue(c.sendQueue);
  while (c.fetch && !c.removed) {
    imap::ContinueFetch(c);
    core::FreeSendQueue(c.sendQueue);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::SharedLoginLimits().Reset();
  mailbox_double::Reset();
  mailbox_double::AddDomain("example.com", /*isDefault=*/true);
  mailbox_double::AddMailBox("joe@example.com", "pw", 100000);
  mailbox_double::PutMessage("joe@example.com", "Subject: one\r\nFrom: Ann <a@b.c>, (x) \"q\" <d@e>\r\n\r\nfirst\r\n");
  mailbox_double::PutMessage("joe@example.com",
                             "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
                             "Subject: inner\r\n\r\ninner body\r\n--b\r\n\r\nsecond\n.\n--b--\r\n");
  mailbox_double::PutMessage("joe@example.com", "");
  core::Settings.maximumInboundMessageSize = 4096;

  imap::ImapConnection c;
  c.peerIPText = "192.0.2.1";
  c.peerIPv4 = {192, 0, 2, 1};
  c.input.SetBound(imap::kMaxLineLength);
  fuzzing::Chunks chunks(data, size);
  while (!chunks.Done() && !c.removed) {
    c.input.Append(chunks.Next());
    imap::ProcessImapInput(c);
    if (c.input.OverBound()) break;
    Drain(c);
    imap::ProcessImapInput(c);  // commands held while a reply was under way
    Drain(c);
    if (c.idleTag) imap::AnnounceChanges(c);
  }
  imap::Disconnect(c);
  return 0;
}
