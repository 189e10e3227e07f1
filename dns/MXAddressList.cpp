/*
 * Formats IPv4 addresses as dotted text and builds mail exchanger lists: Add appends an item with
 * its host name cut, and AsText joins the items with their first addresses.
 */
#include "dns/MXAddressList.h"

#include <cstdio>

namespace dns {

std::string DottedAddress(const Address4& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

void TMXAddressList::Add(std::string_view name, uint16_t preference, uint32_t value) {
  MXItem item;
  item.HostName = std::string(name.substr(0, kMaxHostNameLength));
  item.Preference = preference;
  item.Value = value;
  items_.push_back(std::move(item));
}

std::string TMXAddressList::AsText() const {
  std::string text;
  for (const MXItem& item : items_) {
    if (!text.empty()) text += ", ";
    text += item.HostName + " [" + DottedAddress(item.Address) + "]";
  }
  return text;
}

}  // namespace dns
