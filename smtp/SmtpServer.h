// The SMTP receiving server: its connection record, the command processor
// and the thread that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ServerThreads.h"
#include "platform/Files.h"
#include "smtp/DeliveryPool.h"
#include "smtp/ServerThread.h"

namespace smtp {

enum ConnectionState : uint8_t { csConnected = 5, csReady = 6, csData = 7, csClosing = 8 };

struct TConnectionRecord : server::ConnectionBase {
  uint64_t id = 0;         // unique within the process
  uint8_t state = csConnected;
  bool delivering = false;  // a message is being stored; input waits
  std::string heloName;
  std::vector<RecipientNode> recipients;
  int32_t errorCount = 0;
  std::string sender;
  std::optional<platform::TempFile> tempFile;  // the message being received
  std::string dataTail;                        // last bytes received in DATA
  int64_t dataReceived = 0;
  bool dataTooBig = false;                     // the inbound limit was reached
  bool dataWriteFailed = false;
  float spamScore = 0;
};

inline constexpr size_t kMaxHeloName = 100;
inline constexpr size_t kMaxSender = 200;
inline constexpr size_t kMessageBufferSize = 0xFFFFF;

// The process-wide buffer a message is read into for scoring (SMTP thread).
extern std::vector<uint8_t> MessageBuffer;
extern const char* SMTPCheckpoint;
extern core::ServerThreadSlot SMTPServerThread;

std::string SMTPLogPrefix(const TConnectionRecord& c);
std::string SMTPLogPrefix(const std::string& peerIPText);

// One complete command line (lower-cased word, rest of the line), or in the
// data state one received chunk with an empty command.
void ProcessSMTPCommand(TConnectionRecord& c, const std::string& command, const std::string& argument);

std::string ExtractAddress(std::string_view argument);
// Links in the recipient list: entries less one, 0 when empty.
size_t RecipientCount(const TConnectionRecord& c);

// Sends one reply line (CR LF added), logs it as "Out: ", flushes.
void Reply(TConnectionRecord& c, const std::string& text);
void CloseConnection(TConnectionRecord& c);
void FreeConnection(TConnectionRecord& c);

// Message acceptance: the DATA command's start and the data chunks.
void StartMessageData(TConnectionRecord& c);
// Empties the connection's message file and keeps it for a later message.
void ReturnTempFile(TConnectionRecord& c);

// Delivery of accepted messages: on the SMTP thread's delivery threads while
// it runs (ActiveDeliveryPool), else at once.
extern DeliveryPool* ActiveDeliveryPool;
void DeliverJob(DeliveryJob& job);
// Sends the delivery's reply and lets the connection go on.
void FinishDelivery(TConnectionRecord& c, DeliveryJob& job);
// Gives back the job's message file (its connection has gone).
void ReleaseDeliveryJob(DeliveryJob& job);
void ProcessMessageData(TConnectionRecord& c, std::string_view chunk);

void StartSMTPServer();

}  // namespace smtp
