// The mail exchangers of one domain, in order of preference, each with the
// IPv4 addresses its address lookup found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dns {

// An IPv4 address as its four bytes in network order; all zero = none.
using Address4 = std::array<uint8_t, 4>;

std::string DottedAddress(const Address4& address);

inline constexpr size_t kMaxHostNameLength = 255;

struct MXItem {
  uint16_t Preference = 0;
  std::string HostName;     // dotted, with a trailing "."
  Address4 Address{};       // the first address found; zero while none
  uint32_t Value = 0;
  std::vector<Address4> Addresses;  // every address found, in the server's order
  std::string Problem;      // why none was found; "" while found or not yet known
};

class TMXAddressList {
 public:
  // Appends an item with the name cut to 255 characters and no address.
  void Add(std::string_view name, uint16_t preference, uint32_t value);
  MXItem& Items(size_t index) { return items_[index]; }
  const MXItem& Items(size_t index) const { return items_[index]; }
  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Clear() { items_.clear(); }
  // "host [a.b.c.d], host [a.b.c.d]": every item in order with its first
  // address, unresolved ones as 0.0.0.0; empty for an empty list.
  std::string AsText() const;

 private:
  std::vector<MXItem> items_;
};

}  // namespace dns
