// Windows: options of the host's listening socket.
#include <winsock2.h>

#include "platform/platform.h"

namespace platform {

std::expected<void, std::error_code> prepareListenSocket(std::uintptr_t socket) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return std::unexpected(std::error_code(WSAGetLastError(), std::system_category()));
  return {};
}

}  // namespace platform
