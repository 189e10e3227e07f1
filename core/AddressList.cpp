/*
 * Holds the process-wide address lists and checks whether a list has an entry with a given IPv4
 * address.
 */
#include "core/AddressList.h"

#include <algorithm>

namespace core {

TAddressList SMTPListenList;
TAddressList POP3ListenList;
TAddressList WebAdminListenList;
TAddressList SMTPSListenList;
TAddressList POP3SListenList;
TAddressList WebAdminSListenList;
TAddressList WhiteList;
TAddressList LocalAddressList;

// A linear scan that stops at the first matching entry.
bool TAddressList::Contains(const std::array<uint8_t, 4>& address) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const platform::SocketAddress& e) { return e.address == address; });
}

}  // namespace core
