// Delivery threads for accepted messages. Storing a message means flushing
// it to disk, which waits on the device; a few threads doing that side by
// side let the SMTP thread go on serving its other connections, and the
// client still gets its reply only when every copy is on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Files.h"

namespace smtp {

// One accepted recipient: delivered to a local mailbox, or queued.
struct RecipientNode {
  std::string address;
  bool local = false;
};

// One accepted message: its envelope, its file and, once delivered, the
// reply for the client.
struct DeliveryJob {
  uint64_t connection = 0;
  std::string sender;
  std::string heloName;
  std::string peerIPText;
  std::string protocol;  // of the Received line: SMTP, ESMTP, ESMTPS, ESMTPSA (RFC 3848)
  std::string tls;       // protocol and cipher under TLS, else ""
  std::string authUser;  // the mailbox logged in, else ""
  std::string id;        // unique to the message
  std::vector<RecipientNode> recipients;
  bool authorised = false;   // the client may relay: queued mail of its domains is signed
  std::string authResults;   // Authentication-Results, in front of every stored copy
  std::optional<platform::TempFile> file;
  std::string reply;
};

class DeliveryPool {
 public:
  using Deliver = std::function<void(DeliveryJob&)>;
  DeliveryPool(size_t threads, Deliver deliver);
  // Finishes every job handed over, then ends the threads.
  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  void Submit(std::unique_ptr<DeliveryJob> job);
  std::vector<std::unique_ptr<DeliveryJob>> TakeFinished();
  // Signalled whenever a job has finished.
  platform::Event& Finished() { return finished_; }

 private:
  void Work();

  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<DeliveryJob>> waiting_;
  std::vector<std::unique_ptr<DeliveryJob>> done_;
  bool ending_ = false;
  platform::Event finished_;
  std::vector<std::thread> threads_;
};

}  // namespace smtp
