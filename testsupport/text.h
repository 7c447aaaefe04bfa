#pragma once
// Text helpers of the test support code.
#include <algorithm>
#include <cctype>
#include <string>

namespace testsupport {

// Whether two header names (ASCII) are the same but for case.
inline bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace testsupport
