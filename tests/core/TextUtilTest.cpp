/*
 * Tests the core text helpers one table or case at a time: form-value decoding, splitting an
 * address at '@', the mail date line, fixed error texts, strict base64 and signed 32-bit parsing.
 * Rows stream their input on failure, so a failing expectation names its row.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/ErrorTexts.h"
#include "core/TextUtil.h"

namespace {

// Values as browsers encode them (application/x-www-form-urlencoded): what
// was typed comes back byte for byte, however many escapes it took.
TEST(DecodeFormValue, Cases) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"it%27s-a-secret", "it's-a-secret"},
      {"50%2541off", "50%41off"},  // "%25" is "%", decoded once
      {"a+b%20c%2Bd", "a b c+d"},
      {"o%27brien%40far.example", "o'brien@far.example"},
      {"%6B%6b", "kk"},
      {"%C3%A9t%C3%A9+%E2%82%AC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 kept
      {"%0D%0A%09%00x", std::string("\r\n\t\0x", 5)},        // the caller decides what it takes
      {"100%", "100%"},                                         // no two digits after the "%"
      {"a%zzb%4", "a%zzb%4"},
      {"%%41", "%A"},
      {"", ""},
  };
  // Each row decodes in one call; "%%41" shows that a lone "%" is copied and the scan resumes
  // right after it, so the following "%41" still becomes "A".
  for (const Case& c : cases) EXPECT_EQ(core::DecodeFormValue(c.in), c.out) << c.in;
}

TEST(DecodeFormValue, AnyNumberOfEscapes) {
  std::string in, want;
  for (int i = 0; i < 15; ++i) {
    in += "user" + std::to_string(i) + "%40shop.test%2C";
    want += "user" + std::to_string(i) + "@shop.test,";
  }
  EXPECT_EQ(core::DecodeFormValue(in), want);
}

TEST(AddressParts, SplitAtFirstAt) {
  EXPECT_EQ(core::DomainOf("joe@example.com"), "example.com");
  EXPECT_EQ(core::LocalPartOf("joe@example.com"), "joe");
  // Without an '@' both parts are empty; with several, only the first splits, so "a@b@c" has local
  // part "a" and domain "b@c".
  EXPECT_EQ(core::DomainOf("joe"), "");
  EXPECT_EQ(core::LocalPartOf("joe"), "");
  EXPECT_EQ(core::DomainOf("a@b@c"), "b@c");
  EXPECT_EQ(core::LocalPartOf("a@b@c"), "a");
}

TEST(MailDateTime, EnglishFormatWithoutZone) {
  std::string text = core::MailDateTime();
  // regex_match must cover the whole text, so anything after the seconds, such as a zone, fails
  // the test.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d)")))
      << text;
}

TEST(ErrorTexts, SocketAndMailTexts) {
  EXPECT_EQ(core::SocketErrorText(10061), "Connection refused.(10061)");
  EXPECT_EQ(core::SocketErrorText(10093), "Bad Initialization. Set Primary Socket(10093)");
  // An unknown socket code keeps only its number in parentheses; mail code 6 has an empty text,
  // and 100 is checked only for its prefix.
  EXPECT_EQ(core::SocketErrorText(12345), "(12345)");
  EXPECT_EQ(core::MailErrorText(4), "Mailbox locked");
  EXPECT_EQ(core::MailErrorText(6), "");
  EXPECT_EQ(core::MailErrorText(100).rfind("Undefined Error (#", 0), 0u);
}

// Login responses arrive in base64: anything but well-formed text is refused.
TEST(Base64, DecodesStrictlyAndRoundTrips) {
  struct Row {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Row rows[] = {
      {"", true, ""},
      {"AGpvZQBwdw==", true, std::string("\0joe\0pw", 7)},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJ", false, ""},       // length not a multiple of four
      {"YW==YWJj", false, ""},  // padding before the end
      {"Y===", false, ""},      // three padding characters
      {"YW*=", false, ""},      // outside the alphabet
      {"YWJj\r\n", false, ""},
  };
  for (const Row& row : rows) {
    std::string bytes;
    // DecodeBase64 reports acceptance and writes into its second argument; the bytes are compared
    // only for accepted rows.
    EXPECT_EQ(row.ok, core::DecodeBase64(row.text, bytes)) << row.text;
    if (row.ok) {
      EXPECT_EQ(row.bytes, bytes) << row.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Prefix lengths 0 to 3 cover empty, two '=' (1 byte), one '=' (2 bytes) and none (3 bytes); 256
  // is 85 full groups plus one byte.
  for (size_t n : {0u, 1u, 2u, 3u, 256u}) {
    std::string decoded;
    ASSERT_TRUE(core::DecodeBase64(core::EncodeBase64(all.substr(0, n)), decoded));
    EXPECT_EQ(all.substr(0, n), decoded);
  }
}

TEST(ParseInt32, Forms) {
  struct Case {
    const char* in;
    bool ok;
    int32_t value;
  } cases[] = {{"42", true, 42},   {"  -7", true, -7}, {"50 ", false, 0}, {"", false, 0},
               {"ten", false, 0},  {"2147483647", true, 2147483647},    {"2147483648", false, 0},
               {"-2147483648", true, INT32_MIN}, {"+5", true, 5}};
  for (const Case& c : cases) {
    int32_t v = 0;
    // Leading spaces and '+' are accepted, trailing spaces are not, and the limits are exactly
    // those of int32: 2147483648 fails while -2147483648 passes.
    EXPECT_EQ(core::ParseInt32(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

}  // namespace
