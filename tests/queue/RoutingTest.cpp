// Routing: the cache record layout, the two files, the cache's order and
// fallbacks, and the choice between manual route, cache and DNS.
#include "queue/Routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/Log.h"
#include "dns/Lookup.h"
#include "platform/Clock.h"
#include "queue/QueueFiles.h"

namespace fs = std::filesystem;
using dns::Address4;
using queue::CacheRecord;
using queue::TCachedAddressList;

namespace {

// Writes two lowercase hex digits per byte, high nibble first (0xf8 gives "f8"), so a record's
// exact byte layout can be compared as text.
std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Returns one fixed-size encoded record as a string so that several records, or a cut-off piece of
// one, can be joined into a cache file's content.
std::string Encoded(const CacheRecord& record) {
  std::array<uint8_t, queue::kCacheRecordSize> bytes;
  queue::EncodeCacheRecord(record, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Each test gets its own directory from mkdtemp. dir_ ends in "/" because the loaders and savers
// take the directory as a prefix for the file names. TearDown removes it with everything written
// there.
class RoutingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/kest-routing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + name, std::ios::binary) << content;
  }
  std::string dir_;
};

TEST(CacheRecordLayout, EncodesFieldByFieldLittleEndian) {
  std::array<uint8_t, queue::kCacheRecordSize> bytes;
  queue::EncodeCacheRecord({"ab", {1, 2, 3, 4}, 1.5}, bytes);
  // The expected text traces the layout. 02 is the count, 6162 is "ab", and 253 zero bytes fill
  // the 255-byte name field. 01020304 is the address in its own order, followed by four zero
  // bytes. 000000000000f83f is 1.5 as a little-endian double. That is 1+255+4+4+8 = 272 bytes.
  std::string expected = "026162" + std::string(2 * 253, '0') + "01020304" + "00000000" + "000000000000f83f";
  EXPECT_EQ(Hex(bytes), expected);
  CacheRecord back = queue::DecodeCacheRecord(bytes);
  EXPECT_EQ(back.Domain, "ab");
  EXPECT_EQ(back.Address, (Address4{1, 2, 3, 4}));
  EXPECT_EQ(back.CachedAt, 1.5);

  // A full-length counted string uses the whole field and no more.
  bytes.fill('z');
  // With a count of 255 the decoder takes bytes 1 to 255, the whole name field, and nothing from
  // the address at byte 256.
  bytes[0] = 255;
  EXPECT_EQ(queue::DecodeCacheRecord(bytes).Domain, std::string(255, 'z'));
  // A 300-character name is cut to 255. Byte 256 is the first byte of the empty address, so it
  // stays 0, which shows the name did not spill into the next field.
  queue::EncodeCacheRecord({std::string(300, 'q'), {}, 0}, bytes);
  EXPECT_EQ(bytes[0], 255);
  EXPECT_EQ(bytes[256], 0);
}

TEST_F(RoutingFiles, LoadKeepsRecentRecordsWithAnAddressAndIgnoresAPartialRecord) {
  double now = platform::NowDateTime();
  // Five records are written, and only the one dated now-1 survives loading. The one dated now-3
  // is older, now+3 lies in the future, {} has no address, and the fifth is cut to 271 bytes, one
  // short of a record.
  Write(queue::kCacheFileName, Encoded({"example.com", {1, 2, 3, 4}, now - 1}) +
                                   Encoded({"example.com", {5, 6, 7, 8}, now - 3}) +
                                   Encoded({"example.com", {9, 9, 9, 9}, now + 3}) +
                                   Encoded({"example.com", {}, now}) +
                                   Encoded({"other.com", {4, 3, 2, 1}, now}).substr(0, 271));
  TCachedAddressList list;
  queue::LoadAddressCache(list, dir_);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.LookupCachedAddress("example.com"), (Address4{1, 2, 3, 4}));
  EXPECT_EQ(list.LookupCachedAddress("other.com"), Address4{});

  // A missing directory leaves both loaders with an empty list instead of an error.
  TCachedAddressList none;
  queue::LoadAddressCache(none, dir_ + "missing/");
  queue::LoadStaticRoutes(none, dir_ + "missing/");
  EXPECT_EQ(none.Count(), 0u);
}

TEST_F(RoutingFiles, StaticRoutesSkipBadLinesAndMatchWithoutCase) {
  Write(queue::kStaticRoutesFileName,
        "Example.ORG 10.0.0.1\r\n"
        "no-blank-here\r\n"
        "bad.example not-an-address\r\n"
        "zero.example 0.0.0.0\r\n"
        "lower.example 10.0.0.2\n"
        "last.example 10.0.0.3");
  TCachedAddressList list;
  queue::LoadStaticRoutes(list, dir_);
  ASSERT_EQ(list.Count(), 3u);
  // Static routes are stored lowercased and dated 0. The later round-trip test relies on that zero
  // date to tell them apart from cached records.
  EXPECT_EQ(list.Items(0).Domain, "example.org");
  EXPECT_EQ(list.Items(0).CachedAt, 0);
  EXPECT_EQ(list.LookupCachedAddress("example.org"), (Address4{10, 0, 0, 1}));
  EXPECT_EQ(list.LookupCachedAddress("LOWER.Example"), (Address4{10, 0, 0, 2}));
  EXPECT_EQ(list.LookupCachedAddress("last.example"), (Address4{10, 0, 0, 3}));
  EXPECT_EQ(list.LookupCachedAddress("bad.example"), Address4{});
  EXPECT_EQ(list.LookupCachedAddress("zero.example"), Address4{});
}

TEST_F(RoutingFiles, CachedBeforeStaticAndSavedRoundTrip) {
  double now = platform::NowDateTime();
  Write(queue::kCacheFileName, Encoded({"example.net", {1, 1, 1, 1}, now}));
  Write(queue::kStaticRoutesFileName, "example.net 2.2.2.2\r\n");
  TCachedAddressList list;
  queue::LoadAddressCache(list, dir_);
  queue::LoadStaticRoutes(list, dir_);
  // Loading the cache before the static routes makes the cached address First. The static route
  // for the same domain becomes a fallback, and the case-mixed lookup still matches.
  queue::CachedAddressSet set = list.CachedAddresses("Example.NET");
  EXPECT_EQ(set.First, (Address4{1, 1, 1, 1}));
  EXPECT_EQ(set.Fallbacks, (std::vector<Address4>{{2, 2, 2, 2}}));

  list.CacheAddress("New.Example", {3, 3, 3, 3});
  ASSERT_TRUE(queue::SaveAddressCache(list, dir_));
  // Saving writes the cached record, the static route and the new one (3 × kCacheRecordSize bytes)
  // and leaves the in-memory list empty.
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(fs::file_size(dir_ + queue::kCacheFileName), 3 * queue::kCacheRecordSize);

  // The static route was written with date 0 and is dropped on loading.
  TCachedAddressList again;
  queue::LoadAddressCache(again, dir_);
  ASSERT_EQ(again.Count(), 2u);
  // The new record keeps its place after the cached one and is stored lowercased.
  EXPECT_EQ(again.Items(1).Domain, "new.example");
  EXPECT_EQ(again.LookupCachedAddress("new.example"), (Address4{3, 3, 3, 3}));
  EXPECT_EQ(again.CachedAddresses("example.net").Fallbacks.size(), 0u);
}

TEST(CachedAddresses, RepeatedDeliveriesRenewOneRecordAndTheFallbackLimit) {
  // Every delivery to the same address renews one dated record: the list and
  // the file it is saved to do not grow with the messages delivered.
  TCachedAddressList list;
  list.Append({"three.example", {7, 7, 7, 7}, 100.0});
  list.Append({"three.example", {7, 7, 7, 7}, 300.0});
  list.Append({"three.example", {7, 7, 7, 7}, 200.0});
  for (int i = 0; i < 3; ++i) list.CacheAddress("three.example", {7, 7, 7, 8});
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Items(0).CachedAt, 300.0);
  queue::CachedAddressSet set = list.CachedAddresses("three.example");
  EXPECT_EQ(set.First, (Address4{7, 7, 7, 7}));
  EXPECT_EQ(set.Fallbacks, (std::vector<Address4>{{7, 7, 7, 8}}));
  // A static route of the same address stays a record of its own.
  list.Append({"three.example", {7, 7, 7, 7}, 0});
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.StaticAddresses("three.example"), (std::vector<Address4>{{7, 7, 7, 7}}));

  for (uint8_t i = 1; i <= 25; ++i) list.CacheAddress("many.example", {10, 0, 0, i});
  for (uint8_t i = 1; i <= 25; ++i) list.CacheAddress("many.example", {10, 0, 0, i});
  set = list.CachedAddresses("many.example");
  EXPECT_EQ(set.First, (Address4{10, 0, 0, 1}));
  ASSERT_EQ(set.Fallbacks.size(), queue::kMaxFallbacks);
  EXPECT_EQ(set.Fallbacks.front(), (Address4{10, 0, 0, 2}));
  EXPECT_EQ(set.Fallbacks.back(), (Address4{10, 0, 0, 20}));
  EXPECT_EQ(list.CachedAddresses("elsewhere.example").Fallbacks.size(), 0u);
}

TEST(ManualAddress, ClassicConversionWithBlanksRemoved) {
  struct Case {
    const char* text;
    std::optional<Address4> address;
  } cases[] = {
      {" \t127.0.0.9\r\n ", Address4{127, 0, 0, 9}},
      {"10.1", Address4{10, 0, 0, 1}},
      {"0x7f.1", Address4{127, 0, 0, 1}},
      {"010.0.0.1", Address4{8, 0, 0, 1}},
      {"mail.example.com", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4 x", std::nullopt},
      {"", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"255.255.255.255", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(queue::ManualAddress(c.text), c.address) << c.text;
}

class RouteEntryTest : public RoutingFiles {
 protected:
  // Builds a queue record from a recipient and a ResolveTo text and routes it against this
  // fixture's cache_, so cache contents set up in a test decide the outcome.
  queue::Route Route(const std::string& destination, const std::string& resolveTo) {
    queue::QueueRecord record;
    record.Destination.Set(destination);
    record.ResolveTo.Set(resolveTo);
    return queue::RouteEntry(record, cache_, 25);
  }
  // Closes the log so that everything written reaches the file, then reads it whole. After this
  // call nothing more is logged, so it comes last in a test.
  std::string Log() {
    std::string logPath = core::LogFilePath();
    core::CloseLog();
    std::ifstream in(logPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  TCachedAddressList cache_;
};

TEST_F(RouteEntryTest, ManualThenCacheThenDns) {
  ASSERT_TRUE(core::OpenLog(dir_));
  cache_.CacheAddress("cached.example", {127, 0, 0, 21});
  cache_.CacheAddress("cached.example", {127, 0, 0, 22});

  // A ResolveTo that parses as an address wins over the cache for the same domain. The address is
  // the single candidate, and the destination becomes the bracketed literal.
  queue::Route manual = Route("user@cached.example", "  127.0.0.30 ");
  EXPECT_EQ(manual.From, queue::Route::Source::kManual);
  EXPECT_EQ(manual.Candidates, (std::vector<Address4>{{127, 0, 0, 30}}));
  EXPECT_EQ(manual.Destination, "[127.0.0.30]");

  // A name in ResolveTo is not used. The recipient's domain, matched without case, finds both
  // cached addresses in the order they were cached.
  queue::Route cached = Route("user@CACHED.example", "mx.cached.example");
  EXPECT_EQ(cached.From, queue::Route::Source::kCache);
  EXPECT_EQ(cached.Candidates, (std::vector<Address4>{{127, 0, 0, 21}, {127, 0, 0, 22}}));
  EXPECT_EQ(cached.Destination, "cached.example");

  // DNS decides the rest: the caller starts the lookup.
  queue::Route dns = Route("user@unknown.example", "0.0.0.0");
  EXPECT_EQ(dns.From, queue::Route::Source::kDns);
  EXPECT_FALSE(dns.Failed);
  EXPECT_TRUE(dns.Candidates.empty());

  std::string log = Log();
  for (const char* line : {" MAIL Caching cached.example.\r\n",
                           " MAIL Manual Resolution set for user@cached.example as 127.0.0.30\r\n",
                           " MAIL Using cached IP for user@CACHED.example: 127.0.0.21\r\n",
                           " MAIL Starting DNS LookUp for user@unknown.example\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Exchanger i is named mx<i+1>.example. with preference 10×(i+1). Its first address becomes
// Address, and an exchanger with no addresses gets the problem text instead.
dns::LookupResult Exchangers(std::vector<std::vector<Address4>> addresses, std::string problem = {}) {
  dns::LookupResult result;
  result.status = dns::Status::kFound;
  for (size_t i = 0; i < addresses.size(); ++i) {
    result.exchangers.Add("mx" + std::to_string(i + 1) + ".example.", static_cast<uint16_t>(10 * (i + 1)), 0);
    dns::MXItem& item = result.exchangers.Items(i);
    item.Addresses = addresses[i];
    if (!addresses[i].empty()) item.Address = addresses[i][0];
    else item.Problem = problem;
  }
  return result;
}

dns::LookupResult Failure(dns::Status status, const std::string& detail) {
  dns::LookupResult result;
  result.status = status;
  result.detail = detail;
  return result;
}

// What an MX lookup's result makes of an entry: where it goes, or why it
// cannot go and whether that is for good.
TEST_F(RouteEntryTest, RouteFromTheLookup) {
  ASSERT_TRUE(core::OpenLog(dir_));
  struct Case {
    const char* what;
    dns::LookupResult result;
    bool loopback;
    std::vector<Address4> candidates;
    bool permanent;
    std::string error;  // "" when routed
  } cases[] = {
      {"exchangers in order, every usable address once",
       Exchangers({{{10, 0, 0, 1}, {10, 0, 0, 2}}, {{10, 0, 0, 2}, {192, 0, 2, 3}}}), false,
       {{10, 0, 0, 1}, {10, 0, 0, 2}, {192, 0, 2, 3}}, false, ""},
      {"unusable addresses passed over", Exchangers({{{0, 0, 0, 0}, {127, 0, 0, 1}, {224, 0, 0, 1}}, {{10, 1, 1, 1}}}),
       false, {{10, 1, 1, 1}}, false, ""},
      {"loopback when the test seam allows it", Exchangers({{{127, 0, 25, 1}}}), true, {{127, 0, 25, 1}}, false, ""},
      {"at most 20 candidates",
       Exchangers({{{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}, {10, 0, 0, 6},
                    {10, 0, 0, 7}, {10, 0, 0, 8}, {10, 0, 0, 9}, {10, 0, 0, 10}, {10, 0, 0, 11}, {10, 0, 0, 12}},
                   {{10, 0, 1, 1}, {10, 0, 1, 2}, {10, 0, 1, 3}, {10, 0, 1, 4}, {10, 0, 1, 5}, {10, 0, 1, 6},
                    {10, 0, 1, 7}, {10, 0, 1, 8}, {10, 0, 1, 9}}}),
       false,
       {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}, {10, 0, 0, 6}, {10, 0, 0, 7},
        {10, 0, 0, 8}, {10, 0, 0, 9}, {10, 0, 0, 10}, {10, 0, 0, 11}, {10, 0, 0, 12}, {10, 0, 1, 1}, {10, 0, 1, 2},
        {10, 0, 1, 3}, {10, 0, 1, 4}, {10, 0, 1, 5}, {10, 0, 1, 6}, {10, 0, 1, 7}, {10, 0, 1, 8}},
       false, ""},
      {"only unusable addresses", Exchangers({{{0, 0, 0, 0}}, {{127, 0, 0, 1}}, {{255, 255, 255, 255}}}), false, {},
       false,
       "No usable address for the mail exchangers of example.com: mx1.example.: 0.0.0.0 is not a usable address; "
       "mx2.example.: 127.0.0.1 is not a usable address; mx3.example.: 255.255.255.255 is not a usable address"},
      {"exchangers without an address", Exchangers({{}}, "The name does not exist (NXDOMAIN)."), false, {}, false,
       "No usable address for the mail exchangers of example.com: mx1.example.: The name does not exist (NXDOMAIN)."},
      {"null MX", Failure(dns::Status::kNullMX, "The domain does not accept mail (null MX)."), false, {}, true,
       "Domain example.com does not accept mail (null MX)."},
      {"NXDOMAIN", Failure(dns::Status::kNoSuchDomain, "The domain does not exist (NXDOMAIN)."), false, {}, true,
       "DNS Failure on example.com. The domain does not exist (NXDOMAIN)."},
      {"no exchanger and no address",
       Failure(dns::Status::kNoRecords, "The domain has no mail exchanger (MX) and no address (A)."), false, {},
       true, "DNS Failure on example.com. The domain has no mail exchanger (MX) and no address (A)."},
      {"SERVFAIL", Failure(dns::Status::kServerFailure, "The DNS server 10.0.0.53 answered SERVFAIL (server failure)."),
       false, {}, false, "DNS Failure on example.com. The DNS server 10.0.0.53 answered SERVFAIL (server failure)."},
      {"no answer", Failure(dns::Status::kTimedOut, "No answer from the DNS server 10.0.0.53 within 30 s."), false, {},
       false, "DNS Failure on example.com. No answer from the DNS server 10.0.0.53 within 30 s."},
      {"refused", Failure(dns::Status::kRefused, "The DNS server 10.0.0.53 refused the question (REFUSED)."), false,
       {}, false, "DNS Failure on example.com. The DNS server 10.0.0.53 refused the question (REFUSED)."},
  };
  for (const Case& c : cases) {
    queue::Route route = queue::RouteFromLookup("user@example.com", c.result, c.loopback);
    // A route counts as failed exactly when an error text is expected. A routed case carries an
    // empty error.
    EXPECT_EQ(route.Failed, !c.error.empty()) << c.what;
    EXPECT_EQ(route.Candidates, c.candidates) << c.what;
    EXPECT_EQ(route.Permanent, c.permanent) << c.what;
    EXPECT_EQ(route.Error, c.error) << c.what;
  }
  // Each failure's text is logged as a " MAIL " line. The exchanger line from the first case shows
  // each exchanger with its first address only.
  std::string log = Log();
  for (const Case& c : cases) {
    if (!c.error.empty()) {
      EXPECT_NE(log.find(" MAIL " + c.error + "\r\n"), std::string::npos) << c.what;
    }
  }
  EXPECT_NE(log.find(" MAIL MX Records found: mx1.example. [10.0.0.1], mx2.example. [10.0.0.2]\r\n"),
            std::string::npos);
}

TEST(UsableExchangerAddress, OnlyAddressesOfAnotherHost) {
  for (Address4 yes : {Address4{10, 0, 0, 1}, Address4{192, 0, 2, 1}, Address4{223, 255, 255, 254}, Address4{1, 0, 0, 0}})
    EXPECT_TRUE(queue::UsableExchangerAddress(yes, false)) << dns::DottedAddress(yes);
  for (Address4 no : {Address4{0, 0, 0, 0}, Address4{0, 1, 2, 3}, Address4{127, 0, 0, 1}, Address4{127, 255, 0, 9},
                      Address4{224, 0, 0, 1}, Address4{239, 1, 1, 1}, Address4{240, 0, 0, 1},
                      Address4{255, 255, 255, 255}})
    EXPECT_FALSE(queue::UsableExchangerAddress(no, false)) << dns::DottedAddress(no);
  EXPECT_TRUE(queue::UsableExchangerAddress({127, 0, 0, 1}, true));
  EXPECT_FALSE(queue::UsableExchangerAddress({0, 0, 0, 0}, true));
}

TEST(UnqueueableRecipient, AddressesTheQueueCannotTake) {
  struct Case {
    std::string recipient;
    std::string reason;
  } cases[] = {
      {"user@example.com", ""},
      {"a@" + std::string(63, 'd') + ".com", ""},
      {"a@" + std::string(64, 'd') + ".com", "The recipient's domain is not a name that can be looked up."},
      {"nodomain", "The recipient address has no domain."},
      {"user@", "The recipient address has no domain."},
      {"@example.com", "The recipient address has nothing before its \"@\"."},
      {"user@bad..example", "The recipient's domain is not a name that can be looked up."},
      {std::string(246, 'a') + "@far.test", ""},
      {std::string(247, 'a') + "@far.test", "The recipient address is longer than 255 characters."},
  };
  for (const Case& c : cases) EXPECT_EQ(queue::UnqueueableRecipient(c.recipient), c.reason) << c.recipient;
}

}  // namespace
