// libFuzzer target: any datagram through both answer parsers, for a name the
// question contains and for the empty name (which skips the question check).
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/DnsPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  bool flip = false;
  dns::Chooser choose = [&flip] { return flip = !flip; };
  for (const char* name : {"example.com", ""}) {
    dns::TMXAddressList list;
    dns::Address4 address{};
    dns::ParseMXAnswer(packet, name, list, address, choose);
    list.AsText();
    dns::ParseAAnswer(packet, name, address, choose);
  }
  return 0;
}
