// libFuzzer target: any bytes as a datagram, and the same bytes as a TCP
// stream cut at awkward places, through the message parser, the checks that
// tie a response to a question and the judgement of what it means.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/DnsPacket.h"
#include "dns/Response.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

void Examine(std::span<const uint8_t> bytes) {
  std::optional<dns::Message> message = dns::ParseMessage(bytes);
  if (!message) return;
  std::string name = message->questionName.empty() ? "example.com." : message->questionName;
  for (dns::RecordType type : {dns::RecordType::kMX, dns::RecordType::kA, dns::RecordType::kAAAA,
                               dns::RecordType::kTXT}) {
    dns::AnswersQuestion(*message, message->id, name, type);
    for (const char* zone : {"", ".", "com."}) {
      dns::Verdict v = dns::Judge(*message, name, type, zone, false);
      dns::Judge(*message, name, type, zone, true);
      for (const dns::Record& record : v.records) (void)record.text.size();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Examine(std::span<const uint8_t>(data, size));
  dns::TcpFrameReader reader;
  for (fuzzing::Chunks chunks(data, size); !chunks.Done();) {
    std::string_view piece = chunks.Next();
    if (!reader.Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()))) break;
    while (std::optional<std::vector<uint8_t>> message = reader.Take()) Examine(*message);
  }
  return 0;
}
