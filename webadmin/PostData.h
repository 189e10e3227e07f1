// The form of one POST, and the current domain and mailbox that GET paths
// choose: one object per server thread, its fields kept from one request to
// the next until a later request overwrites them.
#pragma once

#include <string>
#include <string_view>

namespace webadmin {

class TPostData {
 public:
  // Takes a form body ("name=value&...", as browsers encode forms) and sets
  // every field from it; a field the form does not carry becomes empty.
  void Parse(std::string_view body);
  // The decoded value of the form field of that name (matched whole,
  // without regard to case, first occurrence); empty when there is none.
  std::string FormValue(std::string_view name) const;
  const std::string& Body() const { return body_; }

  std::string Action, AliasList, CopyTo, DomainName, MailBoxName, MailBoxPassword, QFileName,
      QSource, QDestination, QNextRetry, QLastError, QWarning, RelayTo, ResolveTo,
      WebMasterAccount;
  // Beyond the pages' original fields: the password typed a second time,
  // the quota, the sender and recipient as the queue entry's page showed
  // them (so that only what was edited is written back) and the
  // administrator's password of the login page.
  std::string MailBoxPasswordAgain, MailBoxQuota, QSourceWas, QDestinationWas, AdminPassword;

 private:
  std::string body_;
};

}  // namespace webadmin
