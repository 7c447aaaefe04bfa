#include "update/manifest.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "textutil.h"
#include "update/base64.h"
#include "update/ed25519.h"

namespace update {

std::string Manifest::signedMessage(std::string_view context) const {
  std::string out;
  out.reserve(context.size() + version.size() + sha256.size() + url.size() + 24);
  out.append(context).append("\n");
  out.append(version).append("\n");
  out.append(std::to_string(size)).append("\n");
  out.append(sha256).append("\n");
  out.append(url);
  return out;
}

std::string Manifest::signedMessage() const { return signedMessage(settings::updateContext); }

bool Manifest::verify(std::string_view pubB64, std::string_view context) const {
  auto key = base64Decode(pubB64);
  auto signature = base64Decode(sig);
  if (!key || !signature || key->size() != ed25519::kPublicKeySize) return false;
  return ed25519::verify(*key, signedMessage(context), *signature);
}

bool Manifest::verify(std::string_view pubB64) const { return verify(pubB64, settings::updateContext); }

namespace {

using json = nlohmann::json;

// Builds the manifest straight from the parser's events, so that the exact JSON type of every member is
// seen (an integer, as opposed to a number written with a fraction or an exponent, is only visible here).
class ManifestReader {
 public:
  explicit ManifestReader(Manifest& m) : m_(m) {}
  std::string error;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t v) {
    if (depth_ == 0) return notObject();
    if (!atMember()) return true;
    if (member_ == "size") {
      m_.size = v;
      return true;
    }
    return scalar(Kind::Number);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 0) return notObject();
    if (!atMember()) return true;
    if (member_ == "size") {
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
        return fail("\"size\" does not fit in 64 bits");
      m_.size = static_cast<int64_t>(v);
      return true;
    }
    return scalar(Kind::Number);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    if (atMember() && member_ == "size") return fail("\"size\" must be a 64-bit integer, without fraction or exponent");
    return scalar(Kind::Number);
  }
  bool string(json::string_t& v) {
    if (depth_ == 0) return notObject();
    if (!atMember()) return true;
    if (std::string* field = textField()) {
      *field = std::move(v);
      return true;
    }
    if (member_ == "size") return fail("\"size\" must be a number, not a string");
    return true;
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }

  bool start_object(std::size_t) { return container(false); }
  bool start_array(std::size_t) { return container(true); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) member_ = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = "malformed JSON at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

 private:
  enum class Kind { Null, Number, Other };

  // A value directly inside the top-level object (the value of member_).
  bool atMember() const { return depth_ == 1; }

  std::string* textField() {
    if (member_ == "version") return &m_.version;
    if (member_ == "sha256") return &m_.sha256;
    if (member_ == "url") return &m_.url;
    if (member_ == "sig") return &m_.sig;
    return nullptr;
  }
  bool known() { return textField() || member_ == "size"; }

  bool scalar(Kind kind) {
    if (depth_ == 0) return notObject();
    if (!atMember() || !known()) return true;
    if (kind == Kind::Null) return true;  // null leaves the field as it is
    if (member_ == "size") return fail("\"size\" must be a whole number");
    return fail("\"" + member_ + "\" must be a string");
  }

  bool container(bool isArray) {
    if (depth_ == 0 && isArray) return notObject();
    if (atMember() && known()) {
      if (member_ == "size") return fail("\"size\" must be a whole number");
      return fail("\"" + member_ + "\" must be a string");
    }
    ++depth_;
    return true;
  }

  bool notObject() { return fail("the manifest is not a JSON object"); }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  Manifest& m_;
  int depth_ = 0;
  std::string member_;
};

}  // namespace

std::expected<Manifest, std::string> decodeManifest(std::string_view body) {
  if (body.size() > kManifestLimit) body = body.substr(0, kManifestLimit);
  Manifest m;
  ManifestReader reader(m);
  bool ok = false;
  try {
    // Not strict: the parser stops at the end of the first value and never looks at what follows.
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
  } catch (const std::exception& e) {
    reader.error = e.what();
    ok = false;
  }
  if (ok && !reader.error.empty()) ok = false;
  if (!ok) return std::unexpected(reader.error.empty() ? "malformed JSON" : reader.error);
  return m;
}

std::string encodeManifest(const Manifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["size"] = m.size;
  j["sha256"] = m.sha256;
  j["url"] = m.url;
  j["sig"] = m.sig;
  return j.dump(2) + "\n";
}

std::string publicKey() { return std::string(textutil::trim(settings::updatePublicKeyFile, " \t\r\n\v\f")); }

}  // namespace update
