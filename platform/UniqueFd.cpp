#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

// close() is not retried after EINTR: on Linux the descriptor is released
// even then, and a retry could close a descriptor another thread just got.
void CloseDescriptor(int fd) { ::close(fd); }

UniqueFd ReserveDescriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace platform
