// A zone in memory for the mail authentication tests: answers the lookups
// of a check as the resolver would, and counts them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dns/Lookup.h"
#include "mailauth/IpAddress.h"

namespace mailauth_test {

class FakeDns {
 public:
  // Each record: TXT text, A / AAAA address, or MX "pref host".
  void Txt(const std::string& name, const std::string& text) { txt_[name].push_back(text); }
  void A(const std::string& name, const std::string& address) { a_[name].push_back(address); }
  void Mx(const std::string& name, const std::string& host) { mx_[name].push_back(host); }
  void Fail(const std::string& name, dns::Status status) { failing_[name] = status; }

  dns::LookupResult Lookup(dns::LookupKind kind, const std::string& name) {
    ++asked;
    dns::LookupResult r;
    r.kind = kind;
    r.name = name;
    if (auto f = failing_.find(name); f != failing_.end()) {
      r.status = f->second;
      r.detail = "scripted failure";
      return r;
    }
    r.status = dns::Status::kFound;
    switch (kind) {
      case dns::LookupKind::kTXT:
        if (txt_.count(name)) r.texts = txt_[name];
        break;
      case dns::LookupKind::kPTR:
        break;
      case dns::LookupKind::kA:
      case dns::LookupKind::kAAAA:
        for (const std::string& text : a_[name]) {
          auto ip = mailauth::IpAddress::Parse(text);
          if (!ip) continue;
          if (ip->v6 && kind == dns::LookupKind::kAAAA) r.addresses6.push_back(ip->bytes);
          if (!ip->v6 && kind == dns::LookupKind::kA) r.addresses.push_back({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
        }
        if (r.addresses.empty() && r.addresses6.empty()) r.status = Exists(name) ? dns::Status::kNoRecords : dns::Status::kNoSuchDomain;
        return r;
      case dns::LookupKind::kMailExchangers:
        if (mx_.count(name)) {
          for (const std::string& host : mx_[name]) {
            r.exchangers.Add(host + ".", 10, 0);
            for (const std::string& text : a_[host]) {
              auto ip = mailauth::IpAddress::Parse(text);
              if (ip && !ip->v6) r.exchangers.Items(r.exchangers.Count() - 1).Addresses.push_back({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
            }
          }
          return r;
        }
        if (!a_[name].empty()) {
          r.implicitMX = true;
          r.exchangers.Add(name + ".", 0, 0);
          return r;
        }
        r.status = Exists(name) ? dns::Status::kNoRecords : dns::Status::kNoSuchDomain;
        return r;
    }
    if (r.texts.empty()) r.status = Exists(name) ? dns::Status::kNoRecords : dns::Status::kNoSuchDomain;
    return r;
  }

  int asked = 0;

 private:
  bool Exists(const std::string& name) const {
    auto below = [&](const auto& map) {
      for (const auto& [owner, values] : map)
        if (owner == name || (owner.size() > name.size() && owner.ends_with("." + name))) return true;
      return false;
    };
    return below(txt_) || below(a_) || below(mx_);
  }
  std::map<std::string, std::vector<std::string>> txt_, a_, mx_;
  std::map<std::string, dns::Status> failing_;
};

}  // namespace mailauth_test
