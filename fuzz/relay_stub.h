#pragma once
// The relay of the fuzzing targets, in place of the host's HTTPS client (platform::httpSend): it answers
// at once from what it was asked, so that a target reaches every branch of the proxy without a network.
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace relaystub {

// The last call that reached the stub, if any since the last take().
std::optional<platform::HttpRequest> take();

}  // namespace relaystub
