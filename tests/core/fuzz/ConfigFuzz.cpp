// libFuzzer target: any bytes as the configuration file, and as a form
// value to decode.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/TextUtil.h"
#include "platform/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process; every input overwrites the same file in it.
  static const std::string dir = [] {
    std::string d = platform::TempDirectory() + "kest-config-fuzz/";
    platform::MakeDirectory(d);
    return d;
  }();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(dir + "kest.cfg", std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // These lists are global, so they are cleared to keep earlier inputs from carrying into this
  // one.
  for (core::TAddressList* list : {&core::SMTPListenList, &core::POP3ListenList, &core::WebAdminListenList,
                                   &core::WhiteList, &core::LocalAddressList})
    list->Clear();
  // The callback discards every string it is given.
  core::TConfig config(dir + "kest.cfg", dir, 0x10, [](const std::string&) {});
  core::DecodeFormValue(bytes);
  return 0;
}
