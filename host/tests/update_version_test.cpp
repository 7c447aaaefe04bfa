// Version order of update manifests.
#include <gtest/gtest.h>

#include "update/version.h"

namespace {

struct Case {
  const char* a;
  const char* b;
  bool newer;
};

TEST(UpdateVersion, NewerTable) {
  const Case cases[] = {
      {"0.9.0", "0.8.6", true},
      {"0.8.7", "0.8.6", true},
      {"1.0", "0.8.6", true},
      {"0.10", "0.9", true},  // numbers, not text
      {"0.9", "0.10", false},
      {"1.0", "1", false},  // a missing part counts as 0
      {"1", "1.0", false},
      {"1.0.1", "1", true},
      {"1", "1.0.1", false},
      {"0.8.6", "0.8.6", false},
      {"0.8.6", "0.9.0", false},
      {"v1.0", "0.8.6", false},       // "v1" is not a number: 0
      {"0.9-beta", "0.8.6", false},   // "9-beta" is not a number: 0.0 < 0.8
      {"0.8.6.1", "0.8.6", true},
      {"0.8.6.0.0", "0.8.6", false},
      {"010", "9", true},             // leading zeros are still decimal
      {"+2", "1", true},              // a leading sign is allowed
      {"-1", "0", false},
      {"0", "-1", true},
      {"-1", "-2", true},
      {"-0", "0", false},
      {"+", "0", false},              // a sign alone is not a number
      {"", "", false},
      {"1", "", true},
      {"", "0", false},
      {"1..2", "1.0.1", true},        // an empty part counts as 0
      {" 1", "0", false},             // white space makes a part not a number
      {"1 ", "0", false},
      {"0x10", "1", false},
      {"99999999999999999999", "99999999999999999998", true},  // beyond 64 bits, still exact
      {"99999999999999999998", "99999999999999999999", false},
      {"100000000000000000000", "9223372036854775807", true},
      {"-99999999999999999999", "-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::newer(c.a, c.b), c.newer) << "newer(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

TEST(UpdateVersion, NeverNewerInBothDirections) {
  const char* versions[] = {"0.8.6", "0.9", "0.10", "1", "1.0", "1.0.1", "v2", "", "-3", "99999999999999999999"};
  for (const char* a : versions)
    for (const char* b : versions)
      EXPECT_FALSE(update::newer(a, b) && update::newer(b, a)) << a << " / " << b;
}

}  // namespace
