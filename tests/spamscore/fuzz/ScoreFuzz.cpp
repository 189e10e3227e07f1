// libFuzzer target: any bytes as a message to score; the scorer reads only
// the bytes it is given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "spamscore/Grumet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the end is seen.
  std::unique_ptr<uint8_t[]> message(new uint8_t[size]);
  std::copy_n(data, size, message.get());
  char header[4096] = {};
  uint8_t address[16] = {};
  double score = GetSpamFlag("a@b.test", header, sizeof header, message.get(), static_cast<int32_t>(size), address,
                             sizeof address, "");
  if (!(score >= 0)) std::abort();
  return 0;
}
