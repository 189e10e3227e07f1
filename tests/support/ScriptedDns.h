// The scripted DNS server of tests/support/scripted_dns.py for the C++
// tests: a child process serving one configuration (JSON, as that file
// describes) on a loopback address and a free port, and the questions it
// got, read back from its log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dns/MXAddressList.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace dnstest {

struct AskedQuestion {
  std::string name;
  std::string type;
  uint16_t id = 0;
  uint16_t port = 0;
  bool tcp = false;
};

class ScriptedDnsServer {
 public:
  // port 0: a free one; another server's port makes a second server that a
  // resolver reaches through referrals.
  ScriptedDnsServer(const dns::Address4& address, const std::string& configJson, uint16_t port = 0)
      : address_(address) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kest-dns-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern + "/";
    std::ofstream(dir_ + "config.json") << configJson;
    process_ = platform::ChildProcess::Spawn(
        "/usr/bin/python3", {"python3", std::string(KEST_SOURCE_DIR) + "/tests/support/scripted_dns.py", "--address",
                             dns::DottedAddress(address), "--port", std::to_string(port), "--config", dir_ + "config.json", "--ready",
                             dir_ + "ready", "--log", dir_ + "questions.log"});
    for (int i = 0; i < 200 && process_ && !process_->Ended(); ++i) {
      std::ifstream ready(dir_ + "ready");
      int port = 0;
      if (ready >> port) {
        port_ = static_cast<uint16_t>(port);
        return;
      }
      platform::SleepMs(25);
    }
  }
  ~ScriptedDnsServer() {
    if (process_) {
      platform::SendSignal(process_->Pid(), platform::Signal::Quit);
      process_->Wait(5000);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  bool Ready() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  const dns::Address4& Address() const { return address_; }

  std::vector<AskedQuestion> Questions() const {
    std::vector<AskedQuestion> questions;
    std::ifstream log(dir_ + "questions.log");
    for (std::string line; std::getline(log, line);) {
      AskedQuestion q;
      q.name = Field(line, "name");
      q.type = Field(line, "type");
      q.id = static_cast<uint16_t>(std::stoul(Field(line, "id")));
      q.port = static_cast<uint16_t>(std::stoul(Field(line, "port")));
      q.tcp = Field(line, "tcp") == "true";
      questions.push_back(q);
    }
    return questions;
  }
  size_t CountFor(const std::string& name, const std::string& type) const {
    size_t count = 0;
    for (const AskedQuestion& q : Questions()) count += q.name == name && q.type == type;
    return count;
  }

 private:
  // The value of a field of one flat JSON line, without quotes.
  static std::string Field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
  }

  dns::Address4 address_;
  std::string dir_;
  std::optional<platform::ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace dnstest
