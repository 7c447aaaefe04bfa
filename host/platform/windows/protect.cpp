// Windows protect/unprotect: DPAPI, bound to the current user (not the machine), never with a dialog.
#include <windows.h>
#include <dpapi.h>

#include "platform/platform.h"

namespace platform {
namespace {

std::optional<DATA_BLOB> blobOf(std::string_view bytes) {
  if (bytes.size() > 0xffffffffu) return std::nullopt;
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

}  // namespace

std::optional<std::string> protect(std::string_view plain) {
  auto in = blobOf(plain);
  if (!in) return std::nullopt;
  DATA_BLOB out{};
  if (!CryptProtectData(&*in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

std::optional<std::string> unprotect(std::string_view blob) {
  auto in = blobOf(blob);
  if (!in) return std::nullopt;
  DATA_BLOB out{};
  if (!CryptUnprotectData(&*in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy holds the bearer token: wipe it before the memory goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace platform
