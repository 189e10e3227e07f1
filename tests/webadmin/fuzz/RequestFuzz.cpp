// libFuzzer target: any bytes as an HTTP request to the administration
// (header block, form body, path and the origin checks) and as a page
// template expanded against an empty store and queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Paths.h"
#include "platform/Files.h"
#include "webadmin/PostData.h"
#include "webadmin/RequestChecks.h"
#include "webadmin/Templates.h"

namespace {

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string dir = platform::TempDirectory() + "kest-webadmin-fuzz/";
  platform::MakeDirectory(dir);
  platform::MakeDirectory(dir + "Queue");
  platform::MakeDirectory(dir + "HTML");
  ::setenv("KEST_MAILBOX_DIR", (dir + "MailBox").c_str(), 1);
  core::SetProgramDir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  webadmin::TPostData form;
  form.Parse(bytes);
  for (const char* name : {"Action", "DomainName", "QFileName", "QNextRetry", "MailBoxPassword"}) form.FormValue(name);
  std::string_view header = webadmin::HeaderBlock(bytes);
  webadmin::ParseContentLength(header);
  std::string host = webadmin::HeaderValue(header, "Host");
  webadmin::IsOwnHost(host, "mail.test");
  webadmin::IsSameOrigin(host, webadmin::HeaderValue(header, "Origin"), webadmin::HeaderValue(header, "Referer"));
  webadmin::IsSafePath(bytes.substr(0, bytes.find(' ')));

  webadmin::PageContext context;
  std::string page = webadmin::ExpandTemplate(bytes, "example.com", "joe", webadmin::TemplateItem{}, context);
  webadmin::HtmlEscape(page);
  return 0;
}
