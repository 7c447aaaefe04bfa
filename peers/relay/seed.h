#pragma once
// The seed file: organisations with their technicians, invites and machines, read and checked in full
// before anything is written, so that a typo is reported with its place instead of half a database.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace relay {

struct SeedTechnician {
  std::string email;  // lower case
  std::string password;
  std::string name;
  std::optional<std::string> totpSecret;  // base32, upper case without spaces; none = not enrolled yet
  bool canSkipSetup = false;
};

struct SeedInvite {
  std::string code;
  std::optional<std::string> email;  // lower case; the invite is bound to it
  std::string name;                  // the new technician's name; the e-mail's local part when empty
  bool canSkipSetup = false;
};

// A machine record as the seed and the development API give it. Members that were not given stay
// unset, so that an update changes only what it names.
struct MachinePatch {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<bool> installed;
  std::optional<std::string> lastAccess;  // "" = never accessed
  std::optional<std::string> lastBy;
  std::optional<bool> online;  // listed online without an agent
  std::optional<std::string> org;  // development API only: the organisation's name
};

struct SeedOrg {
  std::string name;
  std::string agentKey;  // empty: no agent can register in this organisation
  std::vector<SeedTechnician> technicians;
  std::vector<SeedInvite> invites;
  std::vector<MachinePatch> machines;
};

struct Seed {
  std::vector<SeedOrg> orgs;
};

// Errors name the place: "orgs[0].technicians[1].email: ...".
Result<Seed> parseSeed(std::string_view text);
Result<Seed> loadSeed(const std::string& path);

// One machine object; `where` prefixes error texts. `allowOrg` admits the member "org".
Result<MachinePatch> parseMachine(const nlohmann::json& v, const std::string& where, bool allowOrg);

bool isMachineId(std::string_view id);
bool isEmail(std::string_view email);
// "YYYY-MM-DDTHH:MM:SSZ" with every field in range.
bool isUtcTimestamp(std::string_view text);
std::string lowerAscii(std::string_view s);

}  // namespace relay
