#pragma once
// The relay of the fuzzing targets, handed to the host in place of its HTTPS client (App::send): it answers
// at once from what it was asked, so that a target reaches every branch of the proxy without a network.
// With it, the targets' own token store, which keeps the sign-in in memory.
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "token_store.h"

namespace relaystub {

// The relay's side of one call.
platform::HttpResult send(const platform::HttpRequest& r);

// The last call that reached the stub, if any since the last take().
std::optional<platform::HttpRequest> take();

// A token store in memory: nothing of a fuzzing run reaches the disk or a keyring.
TokenStore memoryTokens();

}  // namespace relaystub
