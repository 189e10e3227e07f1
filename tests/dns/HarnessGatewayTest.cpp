// Every configuration the test harness writes names a loopback DNS server,
// so that no test instance can send a DNS question off the machine.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/KestInstance.h"

namespace {

// The gateway lines of a written configuration that point at loopback, and
// whether any points elsewhere.
void CountGateways(const std::string& config, int& loopback, int& other) {
  loopback = other = 0;
  std::istringstream lines(config);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key != "gateway") continue;
    (value.rfind("127.", 0) == 0 ? loopback : other)++;
  }
}

TEST(HarnessGateway, EveryWrittenConfigurationHasALoopbackGateway) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"serverhostname test.example", "smtpmaxrcpt 5"},
      {"gateway 127.0.0.77"},
  };
  for (const auto& lines : cases) {
    kesttest::KestInstance instance(lines, {}, false);
    int loopback = 0, other = 0;
    CountGateways(kesttest::ReadFile(instance.Dir() + "kest.cfg"), loopback, other);
    EXPECT_EQ(loopback, 1) << instance.Dir();
    EXPECT_EQ(other, 0) << instance.Dir();
    EXPECT_NE(instance.Environment().find("KEST_DNS_WAIT_MS="), std::string::npos);
  }
  EXPECT_THROW(kesttest::WithLoopbackGateway({"gateway 192.0.2.1"}), std::runtime_error);
}

}  // namespace
