#pragma once
// A relay connection that breaks the rules on purpose, wrapped around the real one, so that tests can
// watch what a viewer does with an agent that misbehaves on the wire: a bit flipped in sealed message N
// (tamper), message N sent after message N + 1 (reorder), the connection closed after N sealed messages
// (drop). Sealed messages are the binary ones; they are counted from 0 in every session. Without any of
// these rules it passes everything through as it is.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/config.h"
#include "agent/link.h"

namespace agent {

class MisbehavingLink : public Link {
 public:
  // `note` records each rule as it is applied (the fields of a "misbehave" event).
  MisbehavingLink(Link& inner, Misbehaviour rules, std::function<void(nlohmann::ordered_json)> note);

  // A new session: the count starts again and a held-back message is forgotten.
  void restart();

  void sendText(std::string json) override { inner_.sendText(std::move(json)); }
  void sendBinary(std::string bytes) override;
  void close() override { inner_.close(); }

 private:
  Link& inner_;
  Misbehaviour rules_;
  std::function<void(nlohmann::ordered_json)> note_;
  std::uint64_t sent_ = 0;             // sealed messages of this session so far
  std::optional<std::string> held_;    // the message that "reorder" sends late
};

}  // namespace agent
