// Routing of a queue entry: which IPv4 addresses the delivery tries. Three
// sources in a fixed order: the entry's manual route (ResolveTo), the address
// cache (static routes and earlier successful deliveries), then a DNS MX
// lookup.
//
// The queue thread owns one TCachedAddressList for its lifetime:
//   LoadAddressCache, then LoadStaticRoutes   at thread start
//   RouteEntry                                 for each entry it attempts
//   RouteFromLookup / RouteFromAddresses       when its MX or A lookup has ended
//   CacheAddress                               when a message was accepted
//   SaveAddressCache                           at thread end (also after a crash)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/Lookup.h"
#include "dns/MXAddressList.h"

namespace queue {

struct QueueRecord;

// Cache record, also the record of "CachedIPs.dat": little-endian, no padding.
inline constexpr size_t kCacheRecordSize = 272;
inline constexpr size_t kCacheDomainOffset = 0;     // counted string, 256 bytes
inline constexpr size_t kCacheAddressOffset = 256;  // network byte order; 0 = none
inline constexpr size_t kCacheReservedOffset = 260; // 4 zero bytes
inline constexpr size_t kCacheCachedAtOffset = 264; // double, local days since 1899-12-30
inline constexpr size_t kCacheDomainMaxLength = 255;

inline constexpr char kCacheFileName[] = "CachedIPs.dat";
inline constexpr char kStaticRoutesFileName[] = "StaticRoutes.txt";
// Loaded cache records older (or newer) than this are dropped.
inline constexpr double kCacheKeepDays = 2.0;
inline constexpr size_t kMaxFallbacks = 19;
inline constexpr size_t kMaxCandidates = 20;

struct CacheRecord {
  std::string Domain;         // lower case, at most 255 characters
  dns::Address4 Address{};
  double CachedAt = 0;        // 0 for static routes
};

void EncodeCacheRecord(const CacheRecord& record, std::span<uint8_t, kCacheRecordSize> out);
CacheRecord DecodeCacheRecord(std::span<const uint8_t, kCacheRecordSize> in);

// The first usable address of a domain and the further distinct ones, in the
// order their records were added.
struct CachedAddressSet {
  dns::Address4 First{};
  std::vector<dns::Address4> Fallbacks;  // at most 19; may hold First once more
};

// The records in the order they were added. A delivery to an address the
// domain already has a dated record for renews that record's date instead of
// adding one, so the list (and the file it is saved to) grows with the
// destinations, not with the messages delivered. An index by domain beside
// them keeps every lookup independent of the number of records.
class TCachedAddressList {
 public:
  void Append(CacheRecord record);
  size_t Count() const { return records_.size(); }
  const CacheRecord& Items(size_t index) const { return records_[index]; }
  void Clear();

  // Domains compare exactly with the lower-cased domain given.
  dns::Address4 LookupCachedAddress(std::string_view domain) const;
  CachedAddressSet CachedAddresses(std::string_view domain) const;
  // The addresses of the static routes of the domain, in file order.
  std::vector<dns::Address4> StaticAddresses(std::string_view domain) const;
  // Remembers a successful delivery (dated now) and logs "Caching domain.".
  void CacheAddress(std::string_view domain, const dns::Address4& address);

 private:
  std::vector<CacheRecord> records_;
  std::unordered_map<std::string, CachedAddressSet> index_;
  std::unordered_map<std::string, std::vector<dns::Address4>> static_;
  std::unordered_map<std::string, size_t> dated_;  // domain and address -> its dated record
};

// The files live in dir (the program directory). A missing or unreadable
// file adds nothing and logs nothing.
// Appends the records of "CachedIPs.dat" dated within two days of now that
// have an address; a partial last record is ignored.
void LoadAddressCache(TCachedAddressList& list, const std::string& dir);
// Appends one record per "domain a.b.c.d" line of "StaticRoutes.txt"
// (records dated 0: StaticAddresses finds them).
void LoadStaticRoutes(TCachedAddressList& list, const std::string& dir);
// Writes every record to "CachedIPs.dat" (static routes too: their date 0
// drops them on the next load) and empties the list. False when the file
// could not be written whole.
bool SaveAddressCache(TCachedAddressList& list, const std::string& dir);

// Where one attempt of an entry goes: the addresses to try in order, on
// Port. Connections are shared and counted per Destination: entries of one
// destination ride on one connection one after another, and at most
// maxdomainconnections are open to it at once.
struct Route {
  enum class Source { kManual, kRelayTo, kStatic, kRelayHost, kCache, kDns };
  Source From = Source::kDns;
  std::vector<dns::Address4> Candidates;  // at most 20
  uint16_t Port = 0;
  std::string Destination;
  // A next hop given by name: its address is still to be looked up (an A
  // lookup), and Candidates are filled from it (RouteFromAddresses).
  std::string HostName;
  bool ImplicitTls = false;  // TLS from the first byte (port 465)
  bool Login = false;        // AUTH with the relayhostauth login, never in plain text
  // No attempt: the caller delays the entry with Error as its last error,
  // or returns it to its sender when Permanent. Error is already logged.
  bool Failed = false;
  bool Permanent = false;
  std::string Error;
};

// The route of the entry when it is known without asking DNS for the
// domain's exchangers, in this order: ResolveTo when it holds an address;
// the relayto setting of a hosted domain when it names a host or an
// address; a static route; the relayhost setting; the address cache.
// Otherwise From is kDns and only Destination and Port are set: the caller
// starts an MX lookup of the recipient's domain and routes by
// RouteFromLookup. Writes the routing log lines ("Starting DNS LookUp for"
// when DNS must decide). port: where exchangers listen (25).
Route RouteEntry(const QueueRecord& record, const TCachedAddressList& cache, uint16_t port);

// The route an MX lookup gave for destination: the usable addresses of the
// exchangers in order of preference (at most 20), else why there is none:
// NXDOMAIN, no exchanger and no address, a null MX and bad names fail for
// good, everything else for now. Exchangers from the first that is this
// server itself on are left out (it would deliver to itself); when that
// leaves none, the mail loops and fails for good. Writes "MX Records
// found:", "DNS Failure on" or the reason.
Route RouteFromLookup(std::string_view destination, const dns::LookupResult& result, bool loopbackExchangers,
                      uint16_t port = 25);
// A route whose HostName an A lookup has answered: its addresses (any but
// 0.0.0.0, multicast and broadcast; the operator named the host), or why
// there are none.
Route RouteFromAddresses(std::string_view destination, Route route, const dns::LookupResult& result);

// Whether address:port is this server: one of its SMTP listen addresses
// (one on 0.0.0.0 stands for every address of the host), or one of the
// host's own addresses on the standard SMTP port.
bool IsOwnAddress(const dns::Address4& address, uint16_t port);
// The text of a permanent failure for mail that would come back here.
std::string LoopsBackText(std::string_view domain);

// A host and an optional port as a relayto value names them: "host",
// "host:port", "a.b.c.d" or "a.b.c.d:port". nullopt for anything else (a
// relayto value that only marks the domain as relayed).
struct NextHop {
  std::string Host;
  std::optional<dns::Address4> Address;  // when Host is a dotted address
  uint16_t Port = 0;                     // 0: the default
};
std::optional<NextHop> ParseNextHop(std::string_view text);

// Whether an address DNS gave may be connected to: never 0.0.0.0/8,
// multicast, the reserved block or broadcast; 127.0.0.0/8 only when
// loopbackExchangers (a test seam: the operator's static routes may
// always name loopback addresses).
bool UsableExchangerAddress(const dns::Address4& address, bool loopbackExchangers);

// Names the environment variable through which test instances, whose DNS
// zones hold loopback addresses only, let DNS route to 127.0.0.0/8 ("1").
inline constexpr char kLoopbackExchangersEnvironment[] = "KEST_DNS_LOOPBACK_MX";
bool LoopbackExchangersFromEnvironment();

// ResolveTo as an address: blanks and control characters around it removed,
// the classic dotted conversion; nullopt for anything else and for 0.0.0.0
// and 255.255.255.255.
std::optional<dns::Address4> ManualAddress(std::string_view resolveTo);

}  // namespace queue
