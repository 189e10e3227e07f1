/*
 * Keeps one Store for the process, opened lazily under a mutex. It lives in KEST_MAILBOX_DIR when
 * that is set and non-empty, or else in MailBox beside the executable. Each thread caches a
 * shared_ptr to it, tagged with a generation number. CurrentStore returns the cached pointer while
 * its tag matches the global generation. ResetCurrentStore drops the store and raises the
 * generation, so other threads go through the lock again on their next call.
 */
#include "mailbox/CurrentStore.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mailbox {
namespace {

constexpr const char* kStoreDirVariable = "KEST_MAILBOX_DIR";
constexpr const char* kStoreDirName = "MailBox";

std::mutex gMutex;
std::shared_ptr<Store> gStore;
std::atomic<uint64_t> gGeneration{1};

// Each thread keeps its own reference, so that finding the store takes no
// lock once it is open.
thread_local std::shared_ptr<Store> tStore;
thread_local uint64_t tGeneration = 0;

std::string ProgramDirectory() {
  char path[4096];
  // readlink does not add a terminator, so the length is used explicitly; on failure the current
  // directory stands in.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string program(path, static_cast<size_t>(length));
  const size_t slash = program.rfind('/');
  // A slash at position 0 means the executable sits in the root directory.
  return slash == 0 ? "/" : program.substr(0, slash);
}

std::string StoreRoot() {
  const char* configured = std::getenv(kStoreDirVariable);
  if (configured && *configured) return configured;
  return ProgramDirectory() + "/" + kStoreDirName;
}

}  // namespace

Store* CurrentStore(StoreUser user) {
  // The fast path takes no lock and is used only while the generation is unchanged.
  if (tStore && tGeneration == gGeneration.load(std::memory_order_acquire)) return tStore.get();
  std::lock_guard lock(gMutex);
  if (!gStore) {
    try {
      // Only the first caller's user chooses the opening mode; later callers reuse the open store
      // whatever they pass.
      gStore = std::make_shared<Store>(StoreRoot(), user == StoreUser::kServer ? Store::Opening::kCorrect
                                                                               : Store::Opening::kAsFound);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The mailbox store cannot be opened: %s\n", e.what());
      // gStore stays null, so the next call tries to open the store again.
      return nullptr;
    }
  }
  tStore = gStore;
  tGeneration = gGeneration.load();
  return tStore.get();
}

Result ResetCurrentStore() {
  std::lock_guard lock(gMutex);
  // The reset is refused while handles are open, and the store is left as it was.
  if (gStore && gStore->OpenHandleCount() > 0) return Result::kHandlesOpen;
  gStore.reset();
  // Only this thread's copy is dropped here; other threads release theirs when they see the new
  // generation.
  tStore.reset();
  ++gGeneration;
  return Result::kOk;
}

}  // namespace mailbox
