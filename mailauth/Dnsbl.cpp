#include "mailauth/Dnsbl.h"

namespace mailauth {

std::string DnsblQueryName(const IpAddress& peer, std::string_view list) {
  std::string name = peer.ReversedName();
  name += '.';
  name += list;
  return name;
}

DnsblAnswer JudgeDnsblAnswer(const dns::LookupResult& result) {
  if (result.status == dns::Status::kNoSuchDomain || result.status == dns::Status::kNoRecords) return DnsblAnswer::kNotListed;
  // Any status other than found, NXDOMAIN or no records counts as a failed query.
  if (result.status != dns::Status::kFound) return DnsblAnswer::kFailed;
  bool listed = false, refused = false;
  for (const auto& a : result.addresses) {
    if (a[0] != 127) continue;  // not a list's answer at all
    if (a[1] == 255 && a[2] == 255) refused = true;
    else if (!(a[1] == 0 && a[2] == 0 && a[3] == 1)) listed = true;  // 127.0.0.1 never means listed
  }
  // A listing address wins over a refusal code when both are in the answer.
  if (listed) return DnsblAnswer::kListed;
  return refused ? DnsblAnswer::kRefused : DnsblAnswer::kNotListed;
}

std::string DnsblRefusal(std::string_view peer, std::string_view list) {
  return "554 5.7.1 Service unavailable; client [" + std::string(peer) + "] blocked using " + std::string(list);
}

}  // namespace mailauth
