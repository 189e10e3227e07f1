// IPv4 and IPv6 addresses as SPF, DNS block lists and Authentication-Results
// read and write them: parsed from text, compared under a prefix length,
// and spelt as DNS names want them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mailauth {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // Dotted quad, or IPv6 in any RFC 4291 2.2 form; an IPv4-mapped IPv6
  // address is taken as the IPv4 address it maps.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(const std::array<uint8_t, 4>& address);
  std::string Text() const;  // dotted quad, or RFC 5952 form
  // The first prefixBits bits are those of network.
  bool Within(const IpAddress& network, unsigned prefixBits) const;
  // "d.c.b.a" for IPv4, 32 nibbles for IPv6, lowest first: the name a DNS
  // block list or SPF's %{i} for IPv6 uses.
  std::string ReversedName() const;
  // %{i}: dotted quad for IPv4, dotted nibbles (highest first) for IPv6.
  std::string SpfMacroText() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace mailauth
