#pragma once
// Writing a seed into the store. Records that already exist are kept as they are (so that restarting
// with the same --seed and --db keeps what happened in between), except where `refresh` says otherwise.
#include "common/result.h"
#include "relay/seed.h"
#include "relay/store.h"

namespace relay {

struct SeedCounts {
  int orgs = 0, technicians = 0, invites = 0, machines = 0;  // records created
};

// refresh: also reset the technicians that exist (password, authenticator, skip rule) and forget the
// device keys of the seeded machines, so that a demo starts from the same state every time.
Result<SeedCounts> applySeed(Store& store, const Seed& seed, bool refresh);

}  // namespace relay
