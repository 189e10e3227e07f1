// The one store of the process, opened on first use.
#pragma once

#include "mailbox/Store.h"

namespace mailbox {

// The open store, or nullptr when it cannot be opened (the next call tries
// again). The pointer stays valid on the calling thread until that thread
// calls ResetCurrentStore.
Store* CurrentStore();
Result ResetCurrentStore();

// Records error as the calling thread's last (GetLastMailError); returns -1.
int32_t FailWith(MailError error);

}  // namespace mailbox
