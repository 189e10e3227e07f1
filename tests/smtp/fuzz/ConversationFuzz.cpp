// libFuzzer target: a byte stream, cut at varying points, into one SMTP
// connection handled by the real command and data code against the store
// double: commands, the data state, the terminator across pieces, the
// bounds. Replies pile up in the send queue (there is no socket) and are
// dropped between pieces.
#include <cstddef>
#include <cstdint>

#include "core/Config.h"
#include "core/Paths.h"
#include "mailbox/MailBoxDouble.h"
#include "platform/Files.h"
#include "smtp/SmtpServer.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string dir = platform::TempDirectory() + "kest-smtp-fuzz/";
  platform::MakeDirectory(dir);
  platform::MakeDirectory(dir + "Queue");
  core::SetProgramDir(dir);
  core::Settings.tcpMaxBufferSize = 1024;
  core::Settings.maximumInboundMessageSize = 64 * 1024;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  mailbox_double::Reset();
  mailbox_double::AddDomain("example.com", /*isDefault=*/true);
  mailbox_double::AddMailBox("joe@example.com", "pw");
  mailbox_double::AddMailBox("small@example.com", "pw", /*quota=*/200);

  smtp::SmtpThread thread(smtp::DeliveryMode::kInline);
  smtp::TConnectionRecord c;
  c.peerIPText = "192.0.2.1";  // not authorised: nothing is queued
  c.peerIPv4 = {192, 0, 2, 1};
  c.input.SetBound(static_cast<size_t>(core::Settings.tcpMaxBufferSize));
  fuzzing::Chunks chunks(data, size);
  while (!chunks.Done() && !c.removed) {
    c.input.Append(chunks.Next());
    smtp::ProcessSmtpInput(thread, c);
    if (c.input.OverBound()) break;
    core::FreeSendQueue(c.sendQueue);
  }
  smtp::FreeConnection(thread, c);
  return 0;
}
