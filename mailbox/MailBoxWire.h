/* Two functions of the mailbox store beyond the 29 of MailBox.h, for a POP3
 * server that streams messages and reports failed removals. Same
 * conventions: -1 is failure and GetLastMailError gives the reason. */
#ifndef KEST_MAILBOX_WIRE_H
#define KEST_MAILBOX_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes at most capacity bytes of message number's POP3 wire form (the
 * bytes GetMessageBody writes), starting at byte offset of that form, and
 * returns how many it wrote: fewer than capacity only at the end, 0 past it.
 * The handle remembers where its last read ended, so reading a message on
 * from there costs only the piece. */
int32_t ReadMessageWire(int32_t handle, int32_t number, int64_t offset, char* buffer,
                        int32_t capacity);

/* Removes the messages marked by DeleteMessage now, keeping the handle open
 * and the numbers as they are. 0 when every marked message is gone; -1 when
 * one could not be removed (it stays marked). */
int32_t RemoveMarkedMessages(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
