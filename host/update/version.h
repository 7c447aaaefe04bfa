#pragma once
#include <string_view>

namespace update {

// True when version `a` is later than version `b`. Both are split at every "."; parts are compared one by
// one as decimal integers (an optional leading "+" or "-"), a missing part or one that is not such a number
// counting as 0. So "0.10" is later than "0.9", "1.0" equals "1", and "0.9-beta" counts as "0.0".
bool newer(std::string_view a, std::string_view b);

}  // namespace update
