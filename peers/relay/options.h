#pragma once
// The relay's command line.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace relay {

struct Options {
  std::uint16_t port = 0;
  std::string db;    // empty: in memory
  std::string seed;
  bool demo = false;
  std::string accessKey;  // lower case hex
  std::chrono::milliseconds assistantDelay{0};
  std::chrono::milliseconds joinTimeout{15000};
  std::chrono::milliseconds drainTimeout{10000};  // for an agent's `idle` after `viewer_left`
  std::chrono::milliseconds drainWait{3000};      // how long a viewer waits for that `idle`
  bool devApi = false;
  std::string devKey;  // the development API's secret from TESSARY_DEV_KEY; empty: draw one at start
  std::string record;
  std::string totpSecret;  // --totp: print the current code and end
  bool help = false;
};

// `defaultAccessKey` is the build's setting. Options take one dash or two, and their values after "=" or
// as the next argument (the host's parser, flags.h).
//
// The development API has a secret of its own, never the access key that every page receives: it comes
// from the environment (`devKeyEnv`, the value of TESSARY_DEV_KEY, null when unset), not from the command
// line, which every local user can read; without it each start draws a random one.
inline constexpr const char* kDevKeyVariable = "TESSARY_DEV_KEY";
Result<Options> parseOptions(const std::vector<std::string>& args, const std::string& defaultAccessKey,
                             const char* devKeyEnv = nullptr);

std::string usage();

}  // namespace relay
