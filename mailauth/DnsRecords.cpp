/*
 * Puts together the zone-file text a hosted domain should publish. RecordsOf collects this host's
 * mail addresses, the domain's active DKIM keys and its signing state into a DomainRecords.
 * ZoneRecords then prints MX, A, SPF, DKIM and DMARC lines from it, with ';' comment lines for
 * anything still missing.
 */
#include "mailauth/DnsRecords.h"

#include <algorithm>

#include "core/AddressList.h"
#include "platform/Net.h"

namespace mailauth {
namespace {

constexpr size_t kTxtStringLength = 255;

}  // namespace

std::string AbsoluteName(std::string_view name) {
  std::string text(name);
  if (!text.ends_with('.')) text += '.';
  return text;
}

// Cuts the value into 255-byte strings, each quoted. A 600-byte value becomes parts of 255, 255
// and 90 bytes inside parentheses on three lines. An empty value still gives one part, "\"\"",
// because the loop runs while parts is empty.
std::string TxtRecordData(std::string_view value) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < value.size() || parts.empty(); at += kTxtStringLength)
    parts.push_back("\"" + std::string(value.substr(at, kTxtStringLength)) + "\"");
  if (parts.size() == 1) return parts.front();
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\t" : " ") + parts[i];
  return out + " )";
}

std::string ZoneRecords(const DomainRecords& r) {
  const std::string& d = r.domain;
  std::string out = "; The DNS records to publish for " + d + " (kestctl dns records " + d + ").\n";
  // A host name with no dot cannot serve as a public MX name, so a warning line is added first.
  if (r.host.find('.') == std::string::npos)
    out += "; serverhostname is \"" + r.host + "\": set it to this host's public name in kest.cfg first.\n";
  out += AbsoluteName(d) + "\tIN\tMX\t" + std::to_string(kMxPreference) + " " + AbsoluteName(r.host) + "\n";
  if (r.addresses.empty()) out += "; " + AbsoluteName(r.host) + " needs an A record with this host's public address.\n";
  for (const std::string& address : r.addresses)
    out += AbsoluteName(r.host) + "\tIN\tA\t" + address + "\t; this host, the MX (its PTR should name " + r.host + ")\n";
  out += AbsoluteName(d) + "\tIN\tTXT\t" + TxtRecordData(kSpfRecordToPublish) + "\t; SPF: mail comes from the MX hosts\n";
  if (r.keys.empty()) out += "; no DKIM keys yet: kestctl dkim rotate " + d + "\n";
  if (!r.signingOn) out += "; DKIM signing is off for " + d + " (kestctl dkim on " + d + ")\n";
  for (const PublishedKey& key : r.keys)
    out += AbsoluteName(KeyRecordName(key.selector, d)) + "\tIN\tTXT\t" + TxtRecordData(KeyRecordText(key)) + "\n";
  out += AbsoluteName("_dmarc." + d) + "\tIN\tTXT\t" + TxtRecordData(kDmarcRecordToPublish) + "\n";
  out += "; DMARC starts at p=quarantine: once the reports (add rua=mailto:ADDRESS to receive them) show\n"
         "; that all of the domain's mail passes, change it to p=reject.\n";
  return out;
}

std::vector<std::string> MailHostAddresses() {
  std::vector<std::string> addresses;
  // Addresses are four-byte arrays, so only IPv4 addresses are collected. Duplicates are dropped
  // while order is kept.
  auto add = [&](const std::array<uint8_t, 4>& a) {
    platform::SocketAddress s;
    s.address = a;
    std::string text = s.AddressText();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  };
  // An empty listen list counts the same as listening on the zero address: in either case the host
  // name's resolved addresses stand in.
  bool any = core::SMTPListenList.Count() == 0;
  for (size_t i = 0; i < core::SMTPListenList.Count(); ++i) {
    const auto& a = core::SMTPListenList.Items(i).address;
    if (platform::IsZeroAddress(a)) any = true;
    else add(a);
  }
  if (any)
    for (const auto& a : platform::ResolveHost(platform::HostName()))
      if (a[0] != 127) add(a);
  return addresses;
}

DomainRecords RecordsOf(const std::string& domain, const std::string& host, DkimKeyStore& keys) {
  DomainRecords r;
  r.domain = domain;
  r.host = host;
  r.addresses = MailHostAddresses();
  r.keys = keys.ActiveKeys(domain);
  r.signingOn = keys.SigningOn(domain);
  return r;
}

}  // namespace mailauth
