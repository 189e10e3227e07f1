// A stand-in for the mailbox store, kept in memory, for the server's unit
// tests: link the static library MailBoxDouble instead of MailBox. It offers
// the same 29 functions with the same wire forms (plain messages stored,
// dot-stuffed bodies read), logins lock their mailbox, quotas refuse with
// error 3, and the calls below set it up, show what was stored and make
// chosen calls fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox_double {

enum class Operation {
  kOpen,     // OpenMailBox without a password (delivery)
  kLogin,    // OpenMailBox with a password (POP3)
  kDeliver,  // SendMessage, SendMessageFromHandle, SendMessageToAllFromHandle
  kRemove,   // removing one marked message (RemoveMarkedMessages, CloseMailBox)
};

// Forgets everything: domains, mailboxes, messages, handles and failures.
void Reset();

void AddDomain(std::string_view name, bool isDefault = false);
// address is "name@domain"; the domain must have been added.
void AddMailBox(std::string_view address, std::string_view password, int64_t quota = 0,
                std::string_view aliases = "");
// Stores a plain message as if it had been delivered.
void PutMessage(std::string_view address, std::string_view plain);
// The plain messages stored in a mailbox, oldest first.
std::vector<std::string> Messages(std::string_view address);

// The next `times` calls of operation on address (a mailbox name or alias;
// -1 = every call until cleared) fail with error (1 no such mailbox, 2 bad
// password, 3 full, 4 locked, 100 other).
void FailOn(std::string_view address, Operation operation, int32_t error, int times = -1);
void ClearFailures();

// IsAuthIP answers true for this address as well as 127.0.0.1 and addresses
// with a password login.
void AllowRelayFrom(std::array<uint8_t, 4> ip);

// Handles not yet given back with CloseMailBox.
int OpenHandleCount();
bool IsLocked(std::string_view address);

}  // namespace mailbox_double
