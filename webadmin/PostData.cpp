/*
 * Fills the fixed form-field members of TPostData from a url-encoded POST body and keeps the body
 * for later lookups. Parse copies the body first, then sets each listed member through its member
 * pointer by calling FormValue, which runs QueryValue over the stored copy. So Parse must come
 * before any FormValue call, and a field absent from the body leaves its member empty.
 */
#include "webadmin/PostData.h"

#include "webadmin/HttpRequest.h"

namespace webadmin {

void TPostData::Parse(std::string_view body) {
  body_ = std::string(body);
  struct Field {
    const char* name;
    std::string TPostData::*value;
  };
  static constexpr Field kFields[] = {
      {"Action", &TPostData::Action},
      {"AliasList", &TPostData::AliasList},
      {"CopyTo", &TPostData::CopyTo},
      {"DomainName", &TPostData::DomainName},
      {"MailBoxName", &TPostData::MailBoxName},
      {"MailBoxPassword", &TPostData::MailBoxPassword},
      {"QFileName", &TPostData::QFileName},
      {"QSource", &TPostData::QSource},
      {"QDestination", &TPostData::QDestination},
      {"QNextRetry", &TPostData::QNextRetry},
      {"QLastError", &TPostData::QLastError},
      {"QWarning", &TPostData::QWarning},
      {"RelayTo", &TPostData::RelayTo},
      {"ResolveTo", &TPostData::ResolveTo},
      {"WebMasterAccount", &TPostData::WebMasterAccount},
      {"MailBoxPasswordAgain", &TPostData::MailBoxPasswordAgain},
      {"MailBoxQuota", &TPostData::MailBoxQuota},
      {"QSourceWas", &TPostData::QSourceWas},
      {"QDestinationWas", &TPostData::QDestinationWas},
      {"AdminPassword", &TPostData::AdminPassword},
  };
  // A field repeated in the body gives its first value, as QueryValue stops at the first match.
  for (const Field& f : kFields) this->*f.value = FormValue(f.name);
}

std::string TPostData::FormValue(std::string_view name) const { return QueryValue(body_, name); }

}  // namespace webadmin
