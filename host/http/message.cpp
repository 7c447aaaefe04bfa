#include "http/message.h"

#include <algorithm>

#include "textutil.h"

namespace http {
std::optional<std::string> Headers::get(std::string_view name) const {
  for (auto& h : items_)
    if (textutil::equalsIgnoreCase(h.name, name)) return h.value;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the header where it first stood, so that replies list headers in the order they were set.
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Header& h) { return textutil::equalsIgnoreCase(h.name, name); });
  if (first == items_.end()) {
    items_.push_back({std::string(name), std::string(value)});
    return;
  }
  first->value = std::string(value);
  items_.erase(std::remove_if(first + 1, items_.end(), [&](const Header& h) { return textutil::equalsIgnoreCase(h.name, name); }),
               items_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Header& h) { return textutil::equalsIgnoreCase(h.name, name); }),
               items_.end());
}

}  // namespace http
