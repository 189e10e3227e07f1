// The hand-off of one message from another program on the machine to the
// queue thread: a shared area ("fm_KestMailHandle") and two named events,
// the request ("ev_KestMailEvent", owned by the queue thread) and done
// ("ev_KestMailEventB", owned by the handing program while it waits).
//
// Area layout, 65535 bytes:
//   0     4     not used
//   4     1024  sender, zero-terminated
//   1028  1024  recipient, zero-terminated
//   2052  4     message length, 32-bit little-endian
//   2056  rest  the message in SMTP wire form (lines starting with "."
//               doubled), without the terminating line
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace queue {

inline constexpr char kHandOffArea[] = "fm_KestMailHandle";
inline constexpr char kHandOffRequestEvent[] = "ev_KestMailEvent";
inline constexpr char kHandOffDoneEvent[] = "ev_KestMailEventB";

inline constexpr size_t kHandOffAreaSize = 65535;
inline constexpr size_t kHandOffSenderOffset = 4;
inline constexpr size_t kHandOffRecipientOffset = 1028;
inline constexpr size_t kHandOffAddressSize = 1024;
inline constexpr size_t kHandOffLengthOffset = 2052;
inline constexpr size_t kHandOffMessageOffset = 2056;
inline constexpr size_t kHandOffMaxMessage = kHandOffAreaSize - kHandOffMessageOffset;  // 63479
// The message part cleared after each hand-off.
inline constexpr size_t kHandOffClearSize = 63477;

struct HandOffRequest {
  std::string sender;
  std::string recipient;
  std::span<const uint8_t> message;  // points into the area
};

// Reads a request from the area. nullopt, with the reason in error, when the
// length is beyond the area or an address is not terminated in its field.
std::optional<HandOffRequest> ParseHandOff(std::span<const uint8_t> area, std::string& error);
// Writes a request; false when an address or the message does not fit.
bool WriteHandOff(std::span<uint8_t> area, std::string_view sender, std::string_view recipient,
                  std::string_view message);

// Takes the request in the area (the queue thread, when the request event
// came): queued for a recipient without a mailbox here, stored for one
// with, as the hand-off always did. The area is cleared afterwards.
// Returns whether something was queued.
bool TakeHandOff(std::span<uint8_t> area);

// Takes up the drop directory's messages (queue/Maildrop.h): stored for an
// existing mailbox of a hosted domain, queued for any other domain, and
// refused (with a notice to the sender) for a hosted domain without that
// mailbox; each file is removed once every recipient is served. Returns
// whether something was queued.
bool TakeDrops(const std::string& dir);

}  // namespace queue
