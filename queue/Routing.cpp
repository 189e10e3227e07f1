/*
 * Decides where each queue entry goes and keeps the address cache behind that choice. RouteEntry
 * takes the first source that applies (ResolveTo, a hosted domain's relayto, static route, relay
 * host, cached address), else leaves From at kDns so the caller's MX lookup ends in
 * RouteFromLookup; a hop named by host ends in RouteFromAddresses after its A lookup.
 * TCachedAddressList keeps records in arrival order beside three maps keyed by domain, filled
 * through Append by LoadAddressCache, LoadStaticRoutes and CacheAddress; SaveAddressCache writes
 * every record back in the 272-byte layout of EncodeCacheRecord. Operator-set routes lose this
 * server's own addresses, and one left empty fails for good as a loop.
 */
#include "queue/Routing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "dns/DnsPacket.h"
#include "platform/Net.h"
#include "queue/QueueFiles.h"

namespace queue {
namespace {

constexpr char kManualResolution[] = "Manual Resolution set for ";
constexpr char kManualResolutionAs[] = " as ";
constexpr char kUsingCachedIp[] = "Using cached IP for ";
constexpr char kStartingDnsLookup[] = "Starting DNS LookUp for ";
constexpr char kDnsFailure[] = "DNS Failure on ";
constexpr char kMXRecordsFound[] = "MX Records found: ";
constexpr char kCaching[] = "Caching ";
constexpr char kDomainRefusesMail[] = "Domain ";
constexpr char kDomainRefusesMailEnd[] = " does not accept mail (null MX).";
constexpr char kNoUsableAddress[] = "No usable address for the mail exchangers of ";
constexpr char kNoAddressFound[] = "has no address";
constexpr char kNotUsable[] = " is not a usable address";
constexpr char kRelayingTo[] = "Relaying mail for ";
constexpr char kRelayingToVia[] = " through ";
constexpr char kNoAddressForHost[] = "No address for the relay host ";
constexpr char kLoopsBack[] = "mail for ";
constexpr char kLoopsBackEnd[] = " loops back to myself";
constexpr char kLocalHost[] = "localhost";
constexpr char kRelayHostDestination[] = "[relayhost]";

// Every byte at or below a space counts as blank, so tabs, CR, LF and NUL are cut from both ends;
// blanks inside the text stay.
std::string_view TrimBlanksAndControls(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The classic conversion cannot tell 255.255.255.255 from a failure.
std::optional<dns::Address4> ConvertedAddress(std::string_view text) {
  std::optional<dns::Address4> address = platform::ParseClassicIPv4(text);
  if (!address || *address == dns::Address4{255, 255, 255, 255}) return std::nullopt;
  return address;
}

// Cut to 255 characters, what the counted domain field holds, so a key made now matches the
// record's domain after a save and a load.
std::string DomainKey(std::string_view domain) {
  return core::LowerCase(domain.substr(0, kCacheDomainMaxLength));
}

}  // namespace

// Zero-filling keeps the domain field's tail and the reserved bytes zero. The domain goes in as a
// length byte then its characters (11 characters: 11 at offset 0, text at 1 to 11), and the date
// as the double's bit pattern, least significant byte first, so the file reads alike on any host.
void EncodeCacheRecord(const CacheRecord& record, std::span<uint8_t, kCacheRecordSize> out) {
  std::fill(out.begin(), out.end(), 0);
  std::string_view domain = std::string_view(record.Domain).substr(0, kCacheDomainMaxLength);
  out[kCacheDomainOffset] = static_cast<uint8_t>(domain.size());
  std::copy(domain.begin(), domain.end(), out.begin() + kCacheDomainOffset + 1);
  std::copy(record.Address.begin(), record.Address.end(), out.begin() + kCacheAddressOffset);
  uint64_t bits = std::bit_cast<uint64_t>(record.CachedAt);
  for (size_t i = 0; i < 8; ++i) out[kCacheCachedAtOffset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Reverses EncodeCacheRecord; the reserved bytes are not read, and the eight date bytes are put
// back together least significant first before becoming a double.
CacheRecord DecodeCacheRecord(std::span<const uint8_t, kCacheRecordSize> in) {
  CacheRecord record;
  size_t length = std::min<size_t>(in[kCacheDomainOffset], kCacheDomainMaxLength);
  record.Domain.assign(reinterpret_cast<const char*>(in.data() + kCacheDomainOffset + 1), length);
  std::copy_n(in.begin() + kCacheAddressOffset, 4, record.Address.begin());
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in[kCacheCachedAtOffset + i]) << (8 * i);
  record.CachedAt = std::bit_cast<double>(bits);
  return record;
}

// A dated record repeating a domain and address only renews the kept record's date. Records dated
// 0 are static routes: they always land in records_, and static_ keeps each nonzero address once
// per domain. Every nonzero address also feeds index_, the first as First, later distinct ones as
// Fallbacks up to 19.
void TCachedAddressList::Append(CacheRecord record) {
  if (record.CachedAt != 0) {
    std::string key = record.Domain + '\0' + std::string(record.Address.begin(), record.Address.end());
    auto [found, added] = dated_.try_emplace(std::move(key), records_.size());
    if (!added) {
      // The later date wins, so an older copy loaded from the file cannot age a record renewed
      // since.
      records_[found->second].CachedAt = std::max(records_[found->second].CachedAt, record.CachedAt);
      return;
    }
  }
  if (!platform::IsZeroAddress(record.Address) && record.CachedAt == 0) {
    std::vector<dns::Address4>& routes = static_[record.Domain];
    if (std::find(routes.begin(), routes.end(), record.Address) == routes.end()) routes.push_back(record.Address);
  }
  if (!platform::IsZeroAddress(record.Address)) {
    CachedAddressSet& set = index_[record.Domain];
    // Only nonzero addresses get here, so a zero First means the domain has none yet.
    if (platform::IsZeroAddress(set.First)) {
      set.First = record.Address;
    } else if (set.Fallbacks.size() < kMaxFallbacks &&
               std::find(set.Fallbacks.begin(), set.Fallbacks.end(), record.Address) == set.Fallbacks.end()) {
      set.Fallbacks.push_back(record.Address);
    }
  }
  records_.push_back(std::move(record));
}

void TCachedAddressList::Clear() {
  records_.clear();
  index_.clear();
  static_.clear();
  dated_.clear();
}

std::vector<dns::Address4> TCachedAddressList::StaticAddresses(std::string_view domain) const {
  auto found = static_.find(core::LowerCase(domain));
  return found == static_.end() ? std::vector<dns::Address4>{} : found->second;
}

dns::Address4 TCachedAddressList::LookupCachedAddress(std::string_view domain) const {
  auto found = index_.find(core::LowerCase(domain));
  // A zero address means the domain is unknown, which RouteEntry reads as nothing cached.
  return found == index_.end() ? dns::Address4{} : found->second.First;
}

CachedAddressSet TCachedAddressList::CachedAddresses(std::string_view domain) const {
  auto found = index_.find(core::LowerCase(domain));
  return found == index_.end() ? CachedAddressSet{} : found->second;
}

void TCachedAddressList::CacheAddress(std::string_view domain, const dns::Address4& address) {
  // Dated now, so a later delivery to the same address renews this record through Append; the log
  // shows the domain as given, not its key.
  Append({DomainKey(domain), address, platform::NowDateTime()});
  core::WriteLog(MailLogPrefix() + kCaching + std::string(domain) + ".");
}

void LoadAddressCache(TCachedAddressList& list, const std::string& dir) {
  std::optional<platform::File> file = platform::File::Open(dir + kCacheFileName, platform::File::kRead);
  if (!file) return;
  int64_t size = file->Size();
  // Only whole records count: a 600-byte file gives 2 records of 272 and its last 56 bytes are
  // ignored; under 272 bytes nothing loads.
  if (size < static_cast<int64_t>(kCacheRecordSize)) return;
  size_t count = static_cast<size_t>(size) / kCacheRecordSize;
  std::vector<uint8_t> bytes(count * kCacheRecordSize);
  long got = file->ReadAt(bytes.data(), bytes.size(), 0);
  if (got <= 0) return;
  // The count follows what was really read, so a short read loads only the whole records it holds.
  count = static_cast<size_t>(got) / kCacheRecordSize;
  double now = platform::NowDateTime();
  // A record stays only with a nonzero address and a date within two days of now, past or future;
  // a static route saved with date 0 fails this.
  for (size_t i = 0; i < count; ++i) {
    CacheRecord record = DecodeCacheRecord(
        std::span<const uint8_t, kCacheRecordSize>(bytes.data() + i * kCacheRecordSize, kCacheRecordSize));
    // Also drops records whose date is not a number.
    if (platform::IsZeroAddress(record.Address) || !(std::abs(now - record.CachedAt) < kCacheKeepDays)) continue;
    list.Append(std::move(record));
  }
}

void LoadStaticRoutes(TCachedAddressList& list, const std::string& dir) {
  std::optional<platform::File> file = platform::File::Open(dir + kStaticRoutesFileName, platform::File::kRead);
  if (!file) return;
  std::string text;
  char chunk[4096];
  for (long got; (got = file->Read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first space splits domain from address; lines without one, empty lines too, are skipped,
    // and all text after it is parsed as the address.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::optional<dns::Address4> address = ConvertedAddress(line.substr(blank + 1));
    if (!address || platform::IsZeroAddress(*address)) continue;
    // The domain key is cut and lower-cased like a cached one, so lookups find static and cached
    // records alike.
    list.Append({DomainKey(line.substr(0, blank)), *address, 0});
  }
}

// All records are encoded first, and the list is emptied before the file is opened, so it ends
// empty even when the write fails. Opening truncates the old file.
bool SaveAddressCache(TCachedAddressList& list, const std::string& dir) {
  std::vector<uint8_t> bytes(list.Count() * kCacheRecordSize);
  for (size_t i = 0; i < list.Count(); ++i)
    EncodeCacheRecord(list.Items(i),
                      std::span<uint8_t, kCacheRecordSize>(bytes.data() + i * kCacheRecordSize, kCacheRecordSize));
  list.Clear();
  std::optional<platform::File> file = platform::File::Open(
      dir + kCacheFileName, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
  return file && file->WriteAll(bytes.data(), bytes.size());
}

std::optional<dns::Address4> ManualAddress(std::string_view resolveTo) {
  std::optional<dns::Address4> address = ConvertedAddress(TrimBlanksAndControls(resolveTo));
  if (!address || platform::IsZeroAddress(*address)) return std::nullopt;
  return address;
}

namespace {

// The candidates of a route that are not this server. A route the operator
// set (manual, static, relay host) that names only this server loops.
void LeaveOutOwnAddresses(Route& route, std::string_view domain) {
  std::erase_if(route.Candidates, [&](const dns::Address4& a) { return IsOwnAddress(a, route.Port); });
  // A route still holding a HostName is not failed yet: RouteFromAddresses repeats this check once
  // the host's addresses are known.
  if (!route.Candidates.empty() || !route.HostName.empty()) return;
  route.Failed = true;
  route.Permanent = true;
  route.Error = LoopsBackText(domain);
  core::WriteLog(MailLogPrefix() + route.Error);
}

// The relayto setting of a hosted domain, when it names where to go.
std::optional<NextHop> RelayToOf(const std::string& domain) {
  int32_t index = DomainNameToIndex(domain.c_str());
  // A negative index means the domain is not hosted here; a relayto word without a dot gives
  // nullopt from ParseNextHop, and the domain falls through to the next source.
  if (index < 0) return std::nullopt;
  return ParseNextHop(core::GetDomainRelayTo(index));
}

void GoTo(Route& route, const NextHop& hop) {
  // An address replaces the candidates; a host name leaves them and waits for an A lookup. Port 0
  // keeps the route's port.
  if (hop.Address)
    route.Candidates = {*hop.Address};
  else
    route.HostName = hop.Host;
  if (hop.Port != 0) route.Port = hop.Port;
}

}  // namespace

// Destination, by which connections are shared and counted, is the lower-cased domain by default,
// "[a.b.c.d]" for a manual route and "[relayhost]" for the relay host, so all relayed mail shares
// the relay host's connections.
Route RouteEntry(const QueueRecord& record, const TCachedAddressList& cache, uint16_t port) {
  Route route;
  route.Port = port;
  std::string destination = record.Destination.Text();
  std::string domain = core::DomainOf(destination);
  route.Destination = core::LowerCase(domain);
  auto log = [](const std::string& text) { core::WriteLog(MailLogPrefix() + text); };
  if (std::optional<dns::Address4> manual = ManualAddress(record.ResolveTo.Text())) {
    route.From = Route::Source::kManual;
    route.Candidates = {*manual};
    route.Destination = "[" + dns::DottedAddress(*manual) + "]";
    log(kManualResolution + destination + kManualResolutionAs + dns::DottedAddress(*manual));
  } else if (std::optional<NextHop> hop = RelayToOf(domain)) {
    route.From = Route::Source::kRelayTo;
    GoTo(route, *hop);
    log(kRelayingTo + destination + kRelayingToVia + hop->Host);
  } else if (std::vector<dns::Address4> routes = cache.StaticAddresses(domain);
             !routes.empty() && !core::Settings.relayHost.empty()) {
    route.From = Route::Source::kStatic;
    route.Candidates = routes;
    log(kUsingCachedIp + destination + ": " + dns::DottedAddress(routes.front()));
  } else if (!core::Settings.relayHost.empty()) {
    std::optional<NextHop> hop = ParseNextHop(core::Settings.relayHost);
    route.From = Route::Source::kRelayHost;
    route.Destination = kRelayHostDestination;
    route.Port = core::Settings.relayHostPort;
    // GoTo gets port 0, so a port written in the relayhost text gives way to relayHostPort.
    if (hop) GoTo(route, NextHop{hop->Host, hop->Address, 0});
    route.ImplicitTls = route.Port == core::kSmtpsPort;
    route.Login = !core::Settings.relayHostUser.empty();
    log(kRelayingTo + destination + kRelayingToVia + core::Settings.relayHost);
  } else if (!platform::IsZeroAddress(cache.LookupCachedAddress(domain))) {
    CachedAddressSet cached = cache.CachedAddresses(domain);
    route.From = Route::Source::kCache;
    route.Candidates.push_back(cached.First);
    route.Candidates.insert(route.Candidates.end(), cached.Fallbacks.begin(), cached.Fallbacks.end());
    log(kUsingCachedIp + destination + ": " + dns::DottedAddress(cached.First));
  } else {
    route.From = Route::Source::kDns;
    log(kStartingDnsLookup + destination);
    // A DNS route skips the own-address check: it has no candidates yet, and RouteFromLookup
    // checks each exchanger itself.
    return route;
  }
  LeaveOutOwnAddresses(route, domain);
  return route;
}

bool UsableExchangerAddress(const dns::Address4& address, bool loopbackExchangers) {
  uint8_t first = address[0];
  if (first == 0 || first >= 224) return false;  // this network; multicast, reserved, broadcast
  return first != 127 || loopbackExchangers;
}

bool LoopbackExchangersFromEnvironment() {
  const char* value = std::getenv(kLoopbackExchangersEnvironment);
  // Only the exact value "1" turns it on; "true" or "01" do not.
  return value && std::string_view(value) == "1";
}

namespace {

// Why an exchanger gave no address to connect to, for the failure's text.
std::string UnusableReason(const dns::MXItem& item) {
  if (item.Addresses.empty()) return item.Problem.empty() ? kNoAddressFound : item.Problem;
  std::string reason;
  for (const dns::Address4& address : item.Addresses) {
    reason += reason.empty() ? "" : ", ";
    reason += dns::DottedAddress(address) + kNotUsable;
  }
  return reason;
}

}  // namespace

Route RouteFromLookup(std::string_view destination, const dns::LookupResult& result, bool loopbackExchangers,
                      uint16_t port) {
  Route route;
  route.From = Route::Source::kDns;
  route.Port = port;
  std::string domain = core::DomainOf(destination);
  route.Destination = core::LowerCase(domain);
  auto fail = [&](std::string error, bool permanent) {
    route.Failed = true;
    route.Permanent = permanent;
    route.Error = std::move(error);
    core::WriteLog(MailLogPrefix() + route.Error);
    return route;
  };
  // A null MX fails for good; other failures are permanent only where dns::IsPermanent says so.
  if (result.status == dns::Status::kNullMX)
    return fail(kDomainRefusesMail + domain + kDomainRefusesMailEnd, true);
  if (result.status != dns::Status::kFound)
    return fail(kDnsFailure + domain + ". " + result.detail, dns::IsPermanent(result.status));
  core::WriteLog(MailLogPrefix() + kMXRecordsFound + result.exchangers.AsText());
  std::string reasons;
  for (size_t i = 0; i < result.exchangers.Count(); ++i) {
    const dns::MXItem& item = result.exchangers.Items(i);
    // An exchanger that is this server: it and every less preferred one
    // would only send the mail on to the better ones, which are tried here.
    if (std::any_of(item.Addresses.begin(), item.Addresses.end(),
                    [&](const dns::Address4& a) { return IsOwnAddress(a, port); })) {
      // With this server the most preferred exchanger there is nowhere better to go, so the mail
      // loops; otherwise the walk stops at the first own exchanger.
      if (route.Candidates.empty()) return fail(LoopsBackText(domain), true);
      break;
    }
    size_t before = route.Candidates.size();
    for (const dns::Address4& address : item.Addresses)
      if (UsableExchangerAddress(address, loopbackExchangers) && route.Candidates.size() < kMaxCandidates &&
          std::find(route.Candidates.begin(), route.Candidates.end(), address) == route.Candidates.end())
        route.Candidates.push_back(address);
    // An exchanger that added no candidate leaves its reason, joined to the others by "; " in the
    // error.
    if (route.Candidates.size() == before)
      reasons += (reasons.empty() ? "" : "; ") + item.HostName + ": " + UnusableReason(item);
  }
  // No candidate at all fails for now, not for good.
  if (route.Candidates.empty()) return fail(kNoUsableAddress + domain + ": " + reasons, false);
  return route;
}

Route RouteFromAddresses(std::string_view destination, Route route, const dns::LookupResult& result) {
  std::string domain = core::DomainOf(destination);
  for (const dns::Address4& address : result.addresses)
    if (!platform::IsZeroAddress(address) && address[0] < 224 && route.Candidates.size() < kMaxCandidates &&
        std::find(route.Candidates.begin(), route.Candidates.end(), address) == route.Candidates.end())
      route.Candidates.push_back(address);
  // HostName is cleared whatever the outcome; the old name stays for the error text.
  std::string host = std::exchange(route.HostName, {});
  if (route.Candidates.empty()) {
    route.Failed = true;
    route.Error = kNoAddressForHost + host + ": " +
                  (result.status == dns::Status::kFound ? std::string(kNoAddressFound) : result.detail);
    core::WriteLog(MailLogPrefix() + route.Error);
    return route;
  }
  LeaveOutOwnAddresses(route, domain);
  return route;
}

namespace {

bool ListHasOwn(const core::TAddressList& list, uint16_t standardPort, const dns::Address4& address, uint16_t port) {
  for (size_t i = 0; i < list.Count(); ++i) {
    const platform::SocketAddress& entry = list.Items(i);
    uint16_t listening = entry.Port() != 0 ? entry.Port() : standardPort;
    if (listening != port) continue;
    if (entry.address == address) return true;
    if (platform::IsZeroAddress(entry.address) && (address[0] == 127 || core::LocalAddressList.Contains(address)))
      return true;
  }
  return false;
}

}  // namespace

// On the standard SMTP port any address of the host is own, even one no listen list names.
bool IsOwnAddress(const dns::Address4& address, uint16_t port) {
  return ListHasOwn(core::SMTPListenList, core::kSmtpPort, address, port) ||
         ListHasOwn(core::SMTPSListenList, core::kSmtpsPort, address, port) ||
         (port == core::kSmtpPort && core::LocalAddressList.Contains(address));
}

std::string LoopsBackText(std::string_view domain) { return kLoopsBack + std::string(domain) + kLoopsBackEnd; }

std::optional<NextHop> ParseNextHop(std::string_view text) {
  text = TrimBlanksAndControls(text);
  NextHop hop;
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    int32_t port = 0;
    // The last colon splits off the port; a port outside 1 to 65535 or not a number rejects the
    // whole value.
    if (!core::ParseInt32(text.substr(colon + 1), port) || port < 1 || port > 65535) return std::nullopt;
    hop.Port = static_cast<uint16_t>(port);
    text = text.substr(0, colon);
  }
  // Only a nonzero address written with exactly three dots becomes Address; anything else is
  // handled as a name below.
  if (std::optional<dns::Address4> address = ConvertedAddress(text); address && !platform::IsZeroAddress(*address) &&
                                                                      std::count(text.begin(), text.end(), '.') == 3) {
    hop.Address = address;
  } else if (text.find('.') == std::string_view::npos && !core::EqualsNoCase(text, kLocalHost)) {
    return std::nullopt;  // a word that marks the domain, not a host
  } else if (core::EqualsNoCase(text, kLocalHost)) {
    hop.Address = dns::Address4{127, 0, 0, 1};
  } else if (!dns::AbsoluteName(text)) {
    return std::nullopt;
  }
  hop.Host = std::string(text);
  return hop;
}

}  // namespace queue
