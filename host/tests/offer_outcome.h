#pragma once
// How a test failure names an update offer's outcome. Every test file that compares outcomes includes
// this, so that the whole test program prints them one way (a printer seen in one file only would be
// overruled by the plain one of another at link time).
#include <cstddef>
#include <iterator>
#include <ostream>

#include "update/offer.h"

namespace update {

inline void PrintTo(Offer o, std::ostream* out) {
  static const char* const names[] = {"Opened",   "PlainServer", "NoManifest",     "BadManifest", "BadSignature",
                                      "NotNewer", "NotOfficial", "UnshowableText", "Declined",    "NotOpened"};
  auto i = static_cast<std::size_t>(o);
  *out << (i < std::size(names) ? names[i] : "?");
}

}  // namespace update
