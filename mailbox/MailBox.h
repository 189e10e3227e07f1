/* The mailbox store: domains, mailboxes and their messages.
 *
 * The program calls only the 29 functions below. Handles are numbers of at
 * least 101 (above 1000 from CreateMailBox); -1 is failure and
 * GetLastMailError, read on the same thread right after the call, gives the
 * reason. Texts are zero-terminated 8-bit strings; buffers in the records
 * belong to the caller. Every function may be called from several threads at
 * once. */
#ifndef KEST_MAILBOX_H
#define KEST_MAILBOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kMailErrorNoMailBox = 1,
  kMailErrorBadPassword = 2,
  kMailErrorFull = 3,
  /* Also what a delivery reports when its mailbox was removed while the
   * message was being stored: nothing was stored, and the sender should try
   * again later (a temporary failure, as for a locked mailbox). */
  kMailErrorLocked = 4,
  kMailErrorNoMessage = 5,
  kMailErrorUndefined = 100
};

enum {
  kDomainFieldWebMaster = 1,
  kDomainFieldRelayTo = 2,
  kDomainFieldCopyTo = 4,
  kDomainFieldDefault = 8,
  kDomainFieldAll = -1
};

/* Capability bit: SendMessageToAllFromHandle is supported. */
enum { kMailCapsMailToAll = 0x10 };

/* Field order as the program relies on it; Size holds sizeof(DomainInfo). */
typedef struct DomainInfo {
  int32_t Size;
  int32_t Mask;
  int32_t DomainIndex;
  char* WebMaster;
  int32_t WebMasterSize;
  char* RelayTo;
  int32_t RelayToSize;
  char* CopyTo;
  int32_t CopyToSize;
  uint8_t IsDefault;
} DomainInfo;

/* Size holds sizeof(MailBoxInfo). LastFrom is an IPv4 address in network
 * order (all zero = never); LastFromTime is local time in days since
 * 1899-12-30. */
typedef struct MailBoxInfo {
  int32_t Size;
  int32_t Reserved;
  char* Name;
  int32_t NameSize;
  char* Password;
  int32_t PasswordSize;
  char* Aliases;
  int32_t AliasesSize;
  int32_t Quota;
  uint8_t LastFrom[4];
  double LastFromTime;
} MailBoxInfo;

uint32_t GetCaps(void);
int32_t TestRCPT(const char* address);
uint8_t IsAuthIP(const char* sender, const uint8_t* ip, int32_t ipLength);

int32_t DomainNameToIndex(const char* name);
/* -1 (error 100) when the store cannot be opened; the reason is written to
 * standard error. */
int32_t DomainCount(void);
/* Without a buffer sets *length to the name's length. With one, *length is
 * the room before the terminator: a longer name fails (and sets *length). */
int32_t GetDomainName(int32_t domain, char* buffer, int32_t* length);
int32_t GetDomainInfo(DomainInfo* info);
int32_t SetDomainInfo(const DomainInfo* info);
int32_t CreateDomain(const char* name);
int32_t DeleteDomain(const char* name);

int32_t GetMailBoxCount(int32_t domain);
int32_t MailBoxNameToIndex(int32_t domain, const char* name);
int32_t GetMailBoxInfo(int32_t domain, int32_t mailbox, MailBoxInfo* info, int32_t infoKind);
int32_t SetMailBoxInfo(int32_t domain, int32_t mailbox, const MailBoxInfo* info, int32_t infoKind);
int32_t CreateMailBox(int32_t domain, const char* name);

int32_t OpenMailBox(const char* address, const char* password, const uint8_t* ip, int32_t ipLength);
void CloseMailBox(int32_t handle);

/* The fd variants read the whole file from its start, in SMTP wire form
 * (dot-stuffed, ending with the line "."), and store it as a plain message
 * preceded by the header text. */
int32_t SendMessage(int32_t handle, const char* data, int32_t length, int32_t flags);
int32_t SendMessageFromHandle(int32_t handle, int fd, const char* header);
int32_t SendMessageToAllFromHandle(int32_t domain, int fd, const char* header);

/* Messages are numbered from 1 in the list made at a password open (else at
 * first use); GetMessageList adds messages that arrived since after the
 * others, so a number never changes while the handle is open. Count and
 * size cover the whole list, messages marked by DeleteMessage included; the
 * functions taking a number fail with error 5 for a marked message.
 * GetMailBoxSize and GetMessageScanListing report the size POP3 clients
 * count: every line end a CR LF, no stuffing dots. GetMessageBody writes the
 * POP3 wire form (CR LF line ends whatever the file holds, lines starting
 * with "." get a second dot, a message not ending with a line end gets CR
 * LF) and without a buffer reports that form's length. */
int32_t GetMessageCount(int32_t handle);
int64_t GetMailBoxSize(int32_t handle);
int32_t GetMessageList(int32_t handle);
int32_t GetMessageScanListing(int32_t handle, int32_t number, int32_t* size);
/* Stable across opens and never used again in the mailbox, also after the
 * mailbox was deleted and made again; -1 when there is no such message. */
int32_t GetMessageID(int32_t handle, int32_t number);
/* With a buffer writes at most *length bytes and sets *length to the count
 * written. */
int32_t GetMessageBody(int32_t handle, int32_t number, char* buffer, int32_t* length);
int32_t DeleteMessage(int32_t handle, int32_t number);
int32_t RSet(int32_t handle);

int32_t GetLastMailError(void);

#ifdef __cplusplus
}
#endif

#endif
