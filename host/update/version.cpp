#include "update/version.h"

#include <vector>

namespace update {
namespace {

std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A part read as a signed decimal integer of any size: sign and digits without leading zeros, so that two
// numbers compare exactly however long they are. Zero is {false, ""}.
struct Number {
  bool negative = false;
  std::string_view digits;
};

Number readPart(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return {};
  for (char c : p)
    if (c < '0' || c > '9') return {};
  while (!p.empty() && p[0] == '0') p.remove_prefix(1);
  if (p.empty()) return {};  // "-0" is 0
  return {negative, p};
}

// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Number& a, const Number& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = 0;
  if (a.digits.size() != b.digits.size())
    magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
  else if (int c = a.digits.compare(b.digits); c != 0)
    magnitude = c < 0 ? -1 : 1;
  return a.negative ? -magnitude : magnitude;
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    Number x = i < pa.size() ? readPart(pa[i]) : Number{};
    Number y = i < pb.size() ? readPart(pb[i]) : Number{};
    if (int c = compare(x, y); c != 0) return c > 0;
  }
  return false;
}

}  // namespace update
