#include "token_store.h"

#include <mutex>

#include "platform/platform.h"
#include "textutil.h"

namespace {
const char* kFolder = "Quorvane Remote";
const char* kFile = "viravev.bin";

// Sign-in and sign-out arrive on separate request tasks and may overlap; without this a save that started
// first could write its file after a later delete had removed it, and the signed-out token would come back
// at the next start. Held across protect as well, so that the calls take effect in the order they began.
// Never the host's `mu`: the keyring may take seconds.
std::mutex fileMu;

std::string folderPath() {
  std::string base = platform::userConfigDir();
  if (base.empty()) return kFolder;  // relative to the working directory
  return base + platform::pathSeparator() + kFolder;
}
}  // namespace

std::string tokenPath() { return folderPath() + platform::pathSeparator() + kFile; }

void saveToken(const std::string& token) {
  std::lock_guard lock(fileMu);
  auto blob = platform::protect(token);
  if (!blob) return;  // nothing written; an older file stays as it was
  std::string folder = folderPath();
  platform::makeDirs(folder);
  // A crash while writing must not leave half a blob in place of a good one.
  platform::replaceFile(folder + platform::pathSeparator() + kFile, *blob);
}

std::string loadToken() {
  std::lock_guard lock(fileMu);
  auto bytes = platform::readFile(tokenPath());
  if (!bytes || bytes->empty()) return {};
  auto plain = platform::unprotect(*bytes);
  if (!plain) return {};  // another user's key, a locked keyring or a damaged file: left where it is
  // Saved by an older version that took any token: one that cannot be sent in a header is no sign-in.
  if (!textutil::isVisibleAscii(*plain)) return {};
  return *plain;
}

void deleteToken() {
  std::lock_guard lock(fileMu);
  platform::removeFile(tokenPath());
}

TokenStore fileTokenStore() { return {loadToken, saveToken, deleteToken}; }
