// The double's state, shared by its two source files: the 29 functions and
// the folder functions. One lock guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/MailBoxDouble.h"

namespace mailbox_double::detail {

constexpr int32_t kFirstHandle = 1001;

struct Message {
  int32_t id = 0;  // the UID too
  std::string plain;
  uint32_t flags = 0;
  int64_t time = 0;
};

// A folder other than INBOX, or INBOX's own numbers (its messages are the
// box's).
struct Folder {
  uint32_t uidValidity = 0;
  uint32_t uidNext = 1;
  uint32_t recentUid = 0;
  uint64_t serial = 1;
  std::vector<Message> messages;
};

struct Box {
  std::string name;
  std::string password;
  std::string aliases;
  int64_t quota = 0;
  std::vector<Message> messages;  // INBOX
  std::map<std::string, Folder> folders;  // INBOX and the others, by name
  std::set<std::string> subscribed;
  bool locked = false;
  uint32_t lastFrom = 0;
  int64_t lastFromTime = 0;
};

struct Domain {
  std::string name;
  std::string webMaster;
  std::string relayTo;
  std::string copyTo;
  bool isDefault = false;
  std::vector<Box> boxes;  // by name
};

struct Handle {
  std::string domain;
  std::string box;
  bool login = false;
  bool listed = false;
  std::vector<Message> listing;
  std::vector<bool> deleted;
  bool folders = false;  // an open through OpenFolders
  std::optional<std::string> selected;
  uint64_t listedSerial = 0;
};

struct Failure {
  std::string address;
  Operation operation;
  int32_t error;
  int times;
};

struct State {
  std::vector<Domain> domains;  // by name
  std::map<int32_t, Handle> handles;
  int32_t nextHandle = kFirstHandle;
  std::vector<Failure> failures;
  std::set<uint32_t> relayFrom;
  int32_t nextMessageId = 1;  // ids are never used twice, as in the store
  uint32_t lastValidity = 1000;
};

extern std::mutex gMutex;
extern State gState;

struct Found {
  Domain* domain = nullptr;
  Box* box = nullptr;
};

void SetLastError(int32_t error);
template <typename Value>
Value Fail(int32_t error, Value result) {
  SetLastError(error);
  return result;
}
uint32_t Pack(const uint8_t* ip);
Found Resolve(std::string_view address);
Handle* FindHandle(int32_t handle);
Found HandleTarget(const Handle& handle);
// Every folder's messages count against the quota.
int64_t StoredSize(const Box& box);
// The programmed failure for this address and operation, used up by one.
std::optional<int32_t> TakeFailure(std::string_view address, const Found& target, Operation operation);
// A folder's record (made for INBOX when missing); nullptr when none.
Folder* FolderOf(Box& box, const std::string& name);
std::vector<Message>& MessagesOf(Box& box, const std::string& folder);
// A folder's messages or flags changed: selections see it, the change
// descriptor becomes readable.
void Changed(Box& box, const std::string& folder);

}  // namespace mailbox_double::detail
