/* Functions of the mailbox store beyond the 29 of MailBox.h, for the
 * administration pages. Same conventions: -1 is failure and
 * GetLastMailError gives the reason. */
#ifndef KEST_MAILBOX_USAGE_H
#define KEST_MAILBOX_USAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes on disk and the numbers of messages of the domain's mailboxes
 * first to first + n - 1 as the store keeps them, without opening a mailbox
 * (which would hold it against a POP3 login): one call for a whole list.
 * Returns how many mailboxes it filled in, fewer than n at the end of the
 * list. Messages marked for deletion count until they are removed. */
int32_t GetMailBoxUsage(int32_t domain, int32_t first, int32_t n, int64_t* sizes, int32_t* counts);

/* Removes the domain's mailbox of that name with its messages: 0, or -1
 * (error 1 when there is no such mailbox). */
int32_t RemoveMailBox(int32_t domain, const char* name);

#ifdef __cplusplus
}
#endif

#endif
