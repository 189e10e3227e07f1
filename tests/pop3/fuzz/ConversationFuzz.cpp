// libFuzzer target: a byte stream, cut at varying points, into one POP3
// connection handled by the real command code against the store double,
// with a mailbox of a few messages to log in to. Two bits of the first byte
// (which also seeds the cut points) switch pop3extensions and
// pop3requiretls on.
#include <cstddef>
#include <cstdint>

#include "core/Config.h"
#include "core/LoginLimits.h"
#include "mailbox/MailBoxDouble.h"
#include "pop3/Pop3Server.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

// What the server loop does once a deferred step (a login after a guessing
// delay, a lock retry) is due: here at once.
void RunDeferred(pop3::Pop3Connection& c) {
  while (c.deferred && !c.removed) {
    std::function<void()> step = std::move(c.deferred->step);
    c.deferred.reset();
    step();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::SharedLoginLimits().Reset();
  mailbox_double::Reset();
  mailbox_double::AddDomain("example.com", /*isDefault=*/true);
  mailbox_double::AddMailBox("joe@example.com", "pw");
  mailbox_double::PutMessage("joe@example.com", "Subject: one\r\n\r\nfirst\r\n");
  mailbox_double::PutMessage("joe@example.com", "Subject: two\r\n\r\n.\r\n..\r\nno end");
  mailbox_double::PutMessage("joe@example.com", "");

  core::Settings.pop3Extensions = size > 0 && (data[0] & 0x02) != 0;
  core::Settings.pop3RequireTls = size > 0 && (data[0] & 0x04) != 0;

  pop3::Pop3Connection c;
  c.peerIPText = "192.0.2.1";
  c.peerIPv4 = {192, 0, 2, 1};
  c.input.SetBound(pop3::kMaxLineLength);
  fuzzing::Chunks chunks(data, size);
  while (!chunks.Done() && !c.removed) {
    c.input.Append(chunks.Next());
    pop3::ProcessPop3Input(c);
    if (c.input.OverBound()) break;
    RunDeferred(c);
    core::FreeSendQueue(c.sendQueue);
    pop3::ProcessPop3Input(c);  // lines held while a reply was pending
    RunDeferred(c);
    core::FreeSendQueue(c.sendQueue);
  }
  pop3::Disconnect(c);
  return 0;
}
