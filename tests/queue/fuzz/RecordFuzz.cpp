// libFuzzer target: any 0..2,000 bytes as a queue index file. Reading never
// goes past the record, and a record read back encodes to the same bytes
// (a short file reads as if padded with zero bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "core/Paths.h"
#include "platform/Files.h"
#include "queue/QueueFiles.h"

namespace {

const std::string& QueueDirectory() {
  static const std::string dir = [] {
    std::string root = platform::TempDirectory() + "kest-queue-fuzz/";
    platform::MakeDirectory(root);
    platform::MakeDirectory(root + "Queue");
    core::SetProgramDir(root);
    return root + "Queue/";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2000) return 0;
  {
    std::ofstream file(QueueDirectory() + "Que0.tmi", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  queue::QueueRecord record;
  if (!queue::ReadQueueEntry("Que0.tmi", record)) std::abort();
  queue::QueueRecordBytes padded{};
  std::copy_n(data, std::min(size, padded.size()), padded.begin());
  queue::QueueRecord decoded = queue::DecodeQueueRecord(padded);
  queue::QueueRecordBytes again{}, fromFile{};
  queue::EncodeQueueRecord(decoded, again);
  queue::EncodeQueueRecord(record, fromFile);
  if (again != fromFile) std::abort();
  return 0;
}
