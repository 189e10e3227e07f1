#include "dns/Resolver.h"

#include <cstdlib>

#include "core/Log.h"
#include "platform/Clock.h"
#include "platform/Net.h"

namespace dns {
namespace {

constexpr char kGatewayFound[] = "Gateway found at ";

}  // namespace

ResolverOptions DefaultResolverOptions() {
  ResolverOptions options;
  if (const char* text = std::getenv(kWaitEnvironment)) {
    long value = std::strtol(text, nullptr, 10);
    if (value > 0 && value < static_cast<long>(kAnswerWaitMs)) options.waitMs = static_cast<uint32_t>(value);
  }
  return options;
}

Address4 DnsServerAddress(const platform::SocketAddress& gatewaySetting) {
  Address4 server = gatewaySetting.address;
  if (platform::IsZeroAddress(server)) server = platform::ResolvConfNameserver();
  if (platform::IsZeroAddress(server)) server = platform::DefaultGateway();
  core::WriteLog(kGatewayFound + DottedAddress(server));
  return server;
}

DnsResolver::DnsResolver(ResolverOptions options) : options_(options), random_(std::random_device{}()) {}

bool DnsResolver::Coin() { return std::uniform_int_distribution<int>(0, 99)(random_) < 50; }

void DnsResolver::EnsureDnsSocket() {
  if (initialised_) return;
  initialised_ = true;
  socket_ = platform::Socket::CreateUdp();
}

void DnsResolver::DrainDnsSocket() {
  platform::SocketAddress from;
  long received;
  do {
    received = socket_.ReceiveFrom(buffer_.data(), buffer_.size(), from);
    platform::SleepMs(kDrainPauseMs);
  } while (received > 0);
}

void DnsResolver::SendQuery(QueryKind kind, std::string_view name, const Address4& server) {
  uint16_t id = kind == QueryKind::kMX
                    ? kMXQueryId
                    : static_cast<uint16_t>(std::uniform_int_distribution<int>(0, kMaxAQueryId)(random_));
  std::vector<uint8_t> packet = BuildQuery(kind, name, id);
  lastQueryId_ = {packet[0], packet[1]};
  platform::SocketAddress to;
  to.address = server;
  to.SetPort(options_.port);
  socket_.SendTo(packet.data(), packet.size(), to);
}

bool DnsResolver::ReceiveMatching(const Address4& server) {
  platform::SocketAddress from;
  long received;
  while ((received = socket_.ReceiveFrom(buffer_.data(), buffer_.size(), from)) >= 0) {
    if (from.address == server && from.Port() == options_.port && received >= 2 &&
        buffer_[0] == lastQueryId_[0] && buffer_[1] == lastQueryId_[1]) {
      answer_ = std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(received));
      return true;
    }
  }
  return false;
}

bool DnsResolver::AwaitAnswer(QueryKind kind, std::string_view name, const Address4& server) {
  answer_ = {};
  SendQuery(kind, name, server);
  for (int wait = 1; wait <= kAnswerWaits; ++wait) {
    bool answered = false;
    uint32_t start = platform::TickCount();
    for (uint32_t elapsed = 0; !answered && elapsed < options_.waitMs;
         elapsed = platform::TickCount() - start) {
      if (!socket_.WaitReadable(options_.waitMs - elapsed)) break;
      answered = ReceiveMatching(server);
    }
    if (wait % 2 == 0) SendQuery(kind, name, server);
    if (answered) return true;
  }
  return false;
}

int32_t DnsResolver::LookupA(std::string_view name, const Address4& server, int depth, Address4& address) {
  address = {};
  if (depth > kMaxReferralDepth || platform::IsZeroAddress(server)) return kNoAnswer;
  EnsureDnsSocket();
  int32_t code = kNoAnswer;
  bool answered = AwaitAnswer(QueryKind::kA, name, server);
  if (answered) code = ParseAAnswer(answer_, name, address, [this] { return Coin(); });
  if (code == kReferral) {
    Address4 next = address;
    code = LookupA(name, next, depth + 1, address);
  }
  if (answered) DrainDnsSocket();
  return code;
}

int32_t DnsResolver::LookupMX(std::string_view domain, const Address4& server, TMXAddressList& list,
                              int depth) {
  if (depth > kMaxReferralDepth || platform::IsZeroAddress(server)) return kNoAnswer;
  EnsureDnsSocket();
  int32_t code = kNoAnswer;
  Address4 referral{};
  if (AwaitAnswer(QueryKind::kMX, domain, server))
    code = ParseMXAnswer(answer_, domain, list, referral, [this] { return Coin(); });
  if (code == kMXFound) {
    for (size_t i = 0; i < list.Count(); ++i) {
      platform::SleepMs(kDrainPauseMs);
      DrainDnsSocket();
      platform::SleepMs(kDrainPauseMs);
      for (int attempt = 0; attempt < kAddressTries; ++attempt) {
        Address4 address;
        if (LookupA(list.Items(i).HostName, server, 0, address) == kAFound) {
          list.Items(i).Address = address;
          break;
        }
        DrainDnsSocket();
      }
      DrainDnsSocket();
    }
  } else if (code == kReferral) {
    code = LookupMX(domain, referral, list, depth + 1);
  }
  return code;
}

int32_t DnsResolver::ResolveMX(std::string_view domain, std::string_view serverText, TMXAddressList& list) {
  Address4 server = platform::ParseClassicIPv4(serverText).value_or(Address4{});
  int32_t code = kNoAnswer;
  for (int pass = 0; pass < kResolvePasses; ++pass) {
    code = LookupMX(domain, server, list, 0);
    if (code == kMXFound) break;
    DrainDnsSocket();
  }
  DrainDnsSocket();
  return code;
}

}  // namespace dns
