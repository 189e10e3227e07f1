/* Folders of a mailbox for IMAP, beyond the 29 functions of MailBox.h: a
 * login that does not hold the mailbox against POP3, folders, message
 * flags, unique ids per folder and the announcement of changes. Same
 * conventions: -1 is failure and GetLastMailError gives the reason (the
 * errors below, or those of MailBox.h).
 *
 * Folder names are IMAP's: "INBOX" (in any case) and names whose parts are
 * separated by ".". Every message of a folder has a unique id (UID) that
 * never changes and is never used again in that folder; ids grow in the
 * order messages arrive. A folder's UID validity changes only when its ids
 * could not be kept (the folder was made anew). In INBOX the UID is the
 * number GetMessageID reports to POP3. */
#ifndef KEST_MAILBOX_FOLDERS_H
#define KEST_MAILBOX_FOLDERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kMailErrorNoFolder = 6,
  kMailErrorFolderExists = 7,
  kMailErrorBadFolderName = 8,
  /* INBOX cannot be deleted, nor a folder that holds folders. */
  kMailErrorFolderInUse = 9
};

/* Message flags, kept in the message files' names. */
enum {
  kMessageSeen = 0x01,
  kMessageAnswered = 0x02,
  kMessageFlagged = 0x04,
  kMessageDeleted = 0x08,
  kMessageDraft = 0x10,
  kMessageForwarded = 0x20
};

typedef struct FolderStatus {
  int32_t Size; /* sizeof(FolderStatus) */
  uint32_t UidValidity;
  uint32_t UidNext;    /* above every UID the folder ever had */
  uint32_t Messages;
  uint32_t Unseen;     /* messages without kMessageSeen */
  uint32_t Recent;     /* messages no selection has claimed yet */
  uint32_t RecentFrom; /* SelectFolder: messages from this UID on were claimed by it */
  int64_t Bytes;       /* the messages' sizes as ReadFolderMessage reads them */
} FolderStatus;

typedef struct FolderMessage {
  uint32_t Uid;
  uint32_t Flags;
  int64_t Size; /* octets ReadFolderMessage reads: every line end CR LF */
} FolderMessage;

/* Checks the password like OpenMailBox and records the login the same
 * way, but takes no lock: POP3 sessions and any number of these share the
 * mailbox. Makes the folders every mailbox has (Sent, Drafts, Trash, Junk),
 * subscribed, where they are missing. */
int32_t OpenFolders(const char* address, const char* password, const uint8_t* ip, int32_t ipLength);

/* The folders' names, INBOX first, one per line ("\n" after each); with
 * subscribed set the subscribed names instead (which need not exist).
 * Without a buffer sets *length to the room needed; with one, *length is
 * its capacity and is set to the length written. */
int32_t GetFolderNames(int32_t handle, int32_t subscribed, char* buffer, int32_t* length);
/* CreateFolder makes missing parents too. */
int32_t CreateFolder(int32_t handle, const char* name);
int32_t DeleteFolder(int32_t handle, const char* name);
/* Renaming INBOX moves its messages into a new folder and leaves it empty. */
int32_t RenameFolder(int32_t handle, const char* from, const char* to);
int32_t SubscribeFolder(int32_t handle, const char* name, int32_t subscribed);
int32_t GetFolderStatus(int32_t handle, const char* name, FolderStatus* status);

/* Makes the folder the handle's own for the functions below (NULL: none).
 * With claimRecent the folder's recent messages become this selection's:
 * later selections see them as not recent. */
int32_t SelectFolder(int32_t handle, const char* name, int32_t claimRecent, FolderStatus* status);
/* 1 when the selected folder's messages or flags changed since the last
 * GetFolderMessages of this handle, else 0. */
int32_t FolderChanged(int32_t handle);
/* The selected folder's messages by UID; returns their count and fills at
 * most capacity of them. */
int32_t GetFolderMessages(int32_t handle, FolderMessage* messages, int32_t capacity);
/* When the message arrived (seconds since 1970). */
int32_t GetMessageTime(int32_t handle, uint32_t uid, int64_t* seconds);
/* Writes at most capacity bytes of the message from offset on, every line
 * end a CR LF (nothing else changed); fewer only at the end, 0 past it.
 * Reading on from where the last read ended costs only the piece. */
int32_t ReadFolderMessage(int32_t handle, uint32_t uid, int64_t offset, char* buffer, int32_t capacity);
int32_t SetMessageFlags(int32_t handle, uint32_t uid, uint32_t flags);
/* Removes those of the messages that carry kMessageDeleted; returns how
 * many it removed. */
int32_t ExpungeMessages(int32_t handle, const uint32_t* uids, int32_t count);
/* Copies (move: moves) the messages, with their flags, into the folder
 * target; newUids[i] receives the UID the copy of uids[i] has there. A
 * message that is gone is left out (its newUids entry is 0). */
int32_t CopyMessages(int32_t handle, const uint32_t* uids, int32_t count, const char* target, int32_t move,
                     uint32_t* newUids, uint32_t* uidValidity);
/* Stores the plain message the file holds (read from its start) in folder,
 * with these flags and arrival time (0: now). */
int32_t AppendMessage(int32_t handle, const char* folder, int fd, uint32_t flags, int64_t seconds, uint32_t* uid,
                      uint32_t* uidValidity);

/* A descriptor that is readable while changes to selected folders wait to
 * be taken (by FolderChanged or any function above); -1 when the store
 * cannot watch folders (changes are then found at the next call). */
int32_t GetMailChangeDescriptor(void);
/* Takes the changes the descriptor announces, for every selection; after
 * it the descriptor is no longer readable until the next change. */
void TakeMailChanges(void);

#ifdef __cplusplus
}
#endif

#endif
