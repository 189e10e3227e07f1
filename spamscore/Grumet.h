/* The spam scoring library: one stateless export that counts, word by word,
   how many words of a message match its built-in word lists. */
#ifndef KEST_SPAMSCORE_GRUMET_H
#define KEST_SPAMSCORE_GRUMET_H

#include <stdint.h>

#if defined(GRUMET_BUILDING)
#define GRUMET_EXPORT __attribute__((visibility("default")))
#else
#define GRUMET_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Scores messageLength bytes of message: words are split at blank, full stop
   and semicolon; each word adds 1 per word list it matches (0, 1 or 2); the
   text after the last separator is not scored. The result is a whole number
   of at least 0. Only message and messageLength are read; the other arguments
   belong to the calling convention of the mail server and may be anything.
   A null message or a length of 0 or less scores 0. Safe on any thread. */
GRUMET_EXPORT double GetSpamFlag(const char* sender, const char* header, int32_t headerCapacity,
                                 const uint8_t* message, int32_t messageLength,
                                 const void* clientAddress, int32_t clientAddressLength,
                                 const char* lastBytes);

#ifdef __cplusplus
}
#endif

#endif
