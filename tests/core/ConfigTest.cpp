/*
 * Tests the configuration reader: the loose IPv4 address parser, the name of the config file
 * derived from the program's path, and TConfig, which reads a file into the global core::Settings
 * and the listen and white lists. Invalid values are passed as text lines to a callback that each
 * fixture test collects. Because TConfig writes shared global state, the fixture resets that state
 * before every test. Within one test, settings also carry over between Read calls, which some
 * tests rely on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "core/AddressList.h"
#include "core/Config.h"

namespace {

using core::ParseIPv4Address;

// A port follows either ':' or a fifth '.'. An empty or non-numeric field reads as 0. A field over
// 255 keeps its low byte, so 300 = 256 + 44 gives 44.
TEST(ParseIPv4Address, Forms) {
  struct Case {
    const char* text;
    std::array<uint8_t, 4> address;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:25", {10, 0, 0, 1}, 25},
      {"10.0.0.1.25", {10, 0, 0, 1}, 25},
      {"10.0.0.1", {10, 0, 0, 1}, 0},
      {"10..0.1:110", {10, 0, 0, 1}, 110},   // an empty field is 0
      {"10.x.0.1", {10, 0, 0, 1}, 0},
      {"300.1.1.1", {44, 1, 1, 1}, 0},       // the low 8 bits
      {"", {0, 0, 0, 0}, 0},
      {"1.2.3.4:5:6:7", {1, 2, 3, 4}, 5},    // more fields are ignored
  };
  for (const Case& c : cases) {
    platform::SocketAddress a = ParseIPv4Address(c.text);
    EXPECT_EQ(a.address, c.address) << c.text;
    EXPECT_EQ(a.Port(), c.port) << c.text;
    EXPECT_EQ(a.family, platform::kFamilyIPv4);
  }
}

// Only the file name is kept and only its last extension is replaced, so "kest.bin.x" gives
// "kest.bin.cfg". A name with no extension gets ".cfg" added.
TEST(ConfigFileName, ReplacesTheExtension) {
  EXPECT_EQ(core::ConfigFileName("/opt/kest/kest"), "kest.cfg");
  EXPECT_EQ(core::ConfigFileName("/opt/kest/Kest.exe"), "Kest.cfg");
  EXPECT_EQ(core::ConfigFileName("/a.b/kest.bin.x"), "kest.bin.cfg");
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    path_ = "/tmp/kest-config-test-" + std::to_string(getpid()) + ".cfg";
    // Without this reset, values and list entries read by an earlier test would leak into the next
    // one.
    core::Settings = core::ServerSettings();
    for (core::TAddressList* l : {&core::SMTPListenList, &core::POP3ListenList, &core::WebAdminListenList,
                                  &core::WhiteList})
      l->Clear();
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Capability bit 0x10 is the default because AllowMailToAll is honoured only when it is set.
  // "/opt/kest/" is the base that a relative logfile path is joined to.
  core::TConfig Read(const std::string& text, uint32_t caps = 0x10) {
    std::ofstream(path_, std::ios::binary) << text;
    return core::TConfig(path_, "/opt/kest/", caps, [this](const std::string& l) { reported_.push_back(l); });
  }

  std::string path_;
  std::vector<std::string> reported_;
};

// A commented-out listen line neither adds an address nor reports anything, so every value stays
// at its ServerSettings default.
TEST_F(ConfigTest, CommentsOnlyLeaveDefaults) {
  core::TConfig c = Read("; nothing\r\n;listen smtp 1.2.3.4:25\r\n");
  EXPECT_EQ(core::Settings.maximumInboundMessageSize, 100000000);
  EXPECT_EQ(core::Settings.maximumOutboundMessageSize, 5000000);
  EXPECT_EQ(core::Settings.smtpMaxRcpt, 1000);
  EXPECT_EQ(core::Settings.tcpMaxBufferSize, 65536);
  EXPECT_EQ(core::Settings.tcpIdleTime, 60000);
  EXPECT_EQ(core::Settings.serverHostName, "Kest");
  EXPECT_EQ(c.LogDirectory(), "");
  EXPECT_EQ(c.Gateway().address, (std::array<uint8_t, 4>{}));
  EXPECT_EQ(core::SMTPListenList.Count(), 0u);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(ConfigTest, KeysAndProtocolWordsIgnoreCase) {
  // Lines may end in LF, a lone CR or CR LF, since the CR before "listen imap" still splits the
  // line.
  Read("Listen POP3 192.168.1.5:110\nLISTEN smtp 127.0.0.1:2525\rlisten imap 1.1.1.1:143\n"
       "listen weba 127.0.0.1:8080\nWhiteList 127.0.0.1\nunknownkey 5\n");
  ASSERT_EQ(core::POP3ListenList.Count(), 1u);
  EXPECT_EQ(core::POP3ListenList.Items(0).AddressText(), "192.168.1.5");
  EXPECT_EQ(core::POP3ListenList.Items(0).Port(), 110);
  EXPECT_EQ(core::SMTPListenList.Count(), 1u);
  EXPECT_EQ(core::WebAdminListenList.Count(), 1u);
  EXPECT_TRUE(core::WhiteList.Contains({127, 0, 0, 1}));
}

TEST_F(ConfigTest, InvalidNumbersAreReportedAndKeepTheEarlierValue) {
  // A number must be digits only. A trailing blank, a trailing letter or a missing value is
  // reported, and the earlier value stays: smtpmaxrcpt stays at 20 and tcpidletime at its default
  // of 60000. A leading minus passes unreported. The reports spell keys in their own
  // capitalisation, not the file's.
  Read("smtpmaxrcpt 20\r\nsmtpmaxrcpt ten\r\nsmtpmaxrcpt\r\ntcpidletime 50 \r\n"
       "MaximumInboundMessageSize  1234\r\nmaximumoutboundmessagesize 1x\r\ntcpmaxbuffersize -5\r\n");
  EXPECT_EQ(core::Settings.smtpMaxRcpt, 20);
  EXPECT_EQ(core::Settings.tcpIdleTime, 60000);
  EXPECT_EQ(core::Settings.maximumInboundMessageSize, 1234);
  EXPECT_EQ(core::Settings.tcpMaxBufferSize, -5);
  EXPECT_EQ(reported_, (std::vector<std::string>{"SMTPMaxRCPT \"ten\" invalid.", "SMTPMaxRCPT \"\" invalid.",
                                                 "TCPIdleTime \"50 \" invalid.",
                                                 "MaximumOutboundMessageSize \"1x\" invalid."}));
}

TEST_F(ConfigTest, LaterLinesWinAndValuesKeepTheirBlanks) {
  // The value is everything after the key and its blank, with inner blanks kept, and the last line
  // for a key wins.
  Read("serverhostname first\nserverhostname mail.example.com  x\ngateway 10.1.2.3:53\n");
  EXPECT_EQ(core::Settings.serverHostName, "mail.example.com  x");
}

TEST_F(ConfigTest, LogfileForms) {
  struct Case {
    const char* line;
    const char* dir;
  } cases[] = {{"logfile logs", "/opt/kest/logs/"},
               {"logfile /var/log/kest", "/var/log/kest/"},
               {"logfile /var/log/kest/", "/var/log/kest/"},
               {"logfile", "/opt/kest/"}};
  for (const Case& c : cases) EXPECT_EQ(Read(std::string(c.line) + "\n").LogDirectory(), c.dir) << c.line;
}

TEST_F(ConfigTest, AllowMailToAllNeedsTheStoreCapability) {
  EXPECT_TRUE(Read("allowmailtoall\n", 0x10).AllowMailToAll());
  // 0x0F has every low bit except 0x10, so the switch is ignored.
  EXPECT_FALSE(Read("allowmailtoall\n", 0x0F).AllowMailToAll());
}

TEST_F(ConfigTest, GatewayIsParsed) {
  core::TConfig c = Read("gateway 10.1.2.3:53\n");
  EXPECT_EQ(c.Gateway().AddressText(), "10.1.2.3");
}

// Only "on" or "off" is accepted, in any case and with nothing after it. A trailing blank or an
// empty value is reported and the earlier state kept.
TEST_F(ConfigTest, SwitchesTakeOnAndOffOnly) {
  EXPECT_FALSE(core::Settings.pop3Extensions);
  EXPECT_FALSE(core::Settings.pop3RequireTls);
  Read("pop3extensions ON\npop3requiretls on\n");
  EXPECT_TRUE(core::Settings.pop3Extensions);
  EXPECT_TRUE(core::Settings.pop3RequireTls);
  Read("pop3extensions yes\npop3requiretls\nPOP3RequireTLS on \n");
  EXPECT_TRUE(core::Settings.pop3Extensions) << "an invalid value keeps the earlier one";
  EXPECT_TRUE(core::Settings.pop3RequireTls);
  Read("pop3extensions off\n");
  EXPECT_FALSE(core::Settings.pop3Extensions);
  EXPECT_EQ(reported_, (std::vector<std::string>{"POP3Extensions \"yes\" invalid.", "POP3RequireTLS \"\" invalid.",
                                                 "POP3RequireTLS \"on \" invalid."}));
}

TEST_F(ConfigTest, OutboundSettings) {
  EXPECT_EQ(core::Settings.maxOutboundConnections, 20);
  EXPECT_EQ(core::Settings.maxDomainConnections, 4);
  EXPECT_EQ(core::Settings.maximumQueueTimeSeconds, 5 * 86400);
  EXPECT_EQ(core::Settings.delayWarningTimeSeconds, 4 * 3600);
  // A duration takes a d or m suffix, as in 3d or 90m.
  Read("maxoutboundconnections 50\nmaxdomainconnections 0\nmaximumqueuetime 3d\ndelaywarningtime 90m\n"
       "relayhost smtp.example.net:587\nrelayhostauth joe secret with blanks\n");
  EXPECT_EQ(core::Settings.maxOutboundConnections, 50);
  // A domain limit of 0 is reported and the default of 4 stays.
  EXPECT_EQ(core::Settings.maxDomainConnections, 4) << "at least one connection";
  EXPECT_EQ(core::Settings.maximumQueueTimeSeconds, 3 * 86400);
  EXPECT_EQ(core::Settings.delayWarningTimeSeconds, 90 * 60);
  EXPECT_EQ(core::Settings.relayHost, "smtp.example.net");
  EXPECT_EQ(core::Settings.relayHostPort, 587);
  EXPECT_EQ(core::Settings.relayHostUser, "joe");
  EXPECT_EQ(core::Settings.relayHostPassword, "secret with blanks");
  // A relayhost without a port gets 25. Port 99999 is out of range, so that line is reported and
  // the earlier host stays. A relayhostauth with only a user is reported with its own message. A
  // delay of 0 is accepted.
  Read("relayhost 10.0.0.9\nmaximumqueuetime 2w\nrelayhost mx:99999\nrelayhostauth joe\ndelaywarningtime 0\n");
  EXPECT_EQ(core::Settings.relayHost, "10.0.0.9");
  EXPECT_EQ(core::Settings.relayHostPort, 25);
  EXPECT_EQ(core::Settings.maximumQueueTimeSeconds, 3 * 86400);
  EXPECT_EQ(core::Settings.delayWarningTimeSeconds, 0);
  EXPECT_EQ(reported_, (std::vector<std::string>{"MaxDomainConnections \"0\" invalid.",
                                                 "MaximumQueueTime \"2w\" invalid.", "RelayHost \"mx:99999\" invalid.",
                                                 "RelayHostAuth invalid: a user and a password are needed."}));
}

TEST_F(ConfigTest, MissingFileThrows) {
  // The constructor throws when the file cannot be opened, even with no report callback given.
  EXPECT_THROW(core::TConfig("/nonexistent/kest.cfg", "/", 0x10), std::runtime_error);
}

}  // namespace
