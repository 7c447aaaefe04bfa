/*
 * Numbers each binary message and applies the rules by that number around the wrapped link;
 * tampering comes first, so a held-back message can be altered too.
 */
#include "agent/misbehaving_link.h"

namespace agent {

MisbehavingLink::MisbehavingLink(Link& inner, Misbehaviour rules, std::function<void(nlohmann::ordered_json)> note)
    : inner_(inner), rules_(rules), note_(std::move(note)) {}

void MisbehavingLink::restart() {
  sent_ = 0;
  held_.reset();
}

void MisbehavingLink::sendBinary(std::string bytes) {
  std::uint64_t n = sent_++;
  if (rules_.tamper && *rules_.tamper == n) {
    bytes[bytes.size() / 2] ^= 0x01;
    note_({{"what", "tamper"}, {"message", n}});
  }
  if (rules_.reorder && *rules_.reorder == n) {
    held_ = std::move(bytes);
    note_({{"what", "reorder"}, {"message", n}});
    return;
  }
  inner_.sendBinary(std::move(bytes));
  // With reorder at 3, message 4 has just gone out and 3 follows it.
  if (held_ && rules_.reorder && *rules_.reorder + 1 == n) {
    inner_.sendBinary(std::move(*held_));
    held_.reset();
  }
  // `sent_` already includes this message: 2 closes after messages 0 and 1.
  if (rules_.dropAfter && *rules_.dropAfter == sent_) {
    note_({{"what", "drop"}, {"after", sent_}});
    inner_.close();
  }
}

}  // namespace agent
