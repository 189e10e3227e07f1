// libFuzzer target: any bytes as an HTTP request to the administration
// (the head read strictly, form body, path, cookie and the origin checks),
// as form values the actions check, and as a page template expanded
// against an empty store and queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Paths.h"
#include "platform/Files.h"
#include "webadmin/FormChecks.h"
#include "webadmin/HttpRequest.h"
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
  webadmin::HeadParse parse = webadmin::ParseRequestHead(bytes);
  if (parse.state == webadmin::HeadState::kComplete) {
    const webadmin::RequestHead& head = parse.head;
    if (head.size > bytes.size() || head.path.empty() || head.path.front() != '/') std::abort();
    std::string host = webadmin::HeaderValue(head.headerBlock, "Host");
    webadmin::IsOwnHost(host, "mail.test");
    webadmin::IsSameOrigin(host, webadmin::HeaderValue(head.headerBlock, "Origin"),
                           webadmin::HeaderValue(head.headerBlock, "Referer"));
    webadmin::CookieValue(webadmin::HeaderValue(head.headerBlock, "Cookie"), "kest_session");
    webadmin::IsSafePath(head.path);
    webadmin::QueryValue(head.query, "q");
  }
  webadmin::TPostData form;
  form.Parse(bytes);
  std::string problem;
  webadmin::ParseQuota(form.MailBoxQuota, problem);
  webadmin::DomainNameProblem(form.DomainName);
  webadmin::MailBoxNameProblem(form.MailBoxName);
  webadmin::ResolveToProblem(form.ResolveTo);
  webadmin::MailBoxPasswordProblem(form.MailBoxPassword, form.MailBoxPasswordAgain, true);

  webadmin::PageContext context;
  std::string page = webadmin::ExpandTemplate(bytes, "example.com", "joe", webadmin::TemplateItem{}, context);
  webadmin::HtmlEscape(page);
  return 0;
}
