// The one store of the process, opened on first use.
#pragma once

#include "mailbox/Store.h"

namespace mailbox {

// Who opens the store first: the server's opening checks every mailbox's
// Maildir against the database (Store::Opening::kCorrect); kestctl's, which
// runs once per command, does not, so that a command costs the same however
// many mailboxes there are.
enum class StoreUser { kServer, kAdministration };

// The open store, or nullptr when it cannot be opened (the next call tries
// again). The pointer stays valid on the calling thread until that thread
// calls ResetCurrentStore.
Store* CurrentStore(StoreUser user = StoreUser::kServer);
Result ResetCurrentStore();

}  // namespace mailbox
