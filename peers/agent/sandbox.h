#pragma once
// The simulated computer's files: one folder that stands for its disk. Listings and downloads never
// leave it, whatever path a viewer sends, and received files land in its "Downloads/Tessary" under
// names that cannot escape, collide or name a device.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace agent {

inline constexpr const char* kReceivedFolderText = "Downloads › Tessary";

// A name that is safe to create in one folder on any system: only the last path component, no control
// or reserved characters, no trailing dots or spaces, no device names, at most 200 bytes; "arquivo" when
// nothing is left.
std::string safeFileName(const std::string& name);

// `name` when no entry of that name exists in `dir`, else "name (1).ext", "name (2).ext" … The choice is
// made again at the moment of creation (see Sandbox::store), so this is only the first guess.
std::string numberedName(const std::string& name, int n);

struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
  std::string mod;  // modification time, ISO 8601 UTC
};

struct Listing {
  std::string path;
  std::string parent;  // empty: the places
  std::vector<Entry> entries;
};

class Sandbox {
 public:
  // Creates the folder and its usual subfolders (and a few sample files, an empty folder and one the
  // person keeps closed) when they are missing.
  explicit Sandbox(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path receivedFolder() const;

  // The places: the usual folders and the whole disk.
  Listing places() const;
  Result<Listing> list(const std::string& path) const;
  // A regular file inside the sandbox.
  Result<std::filesystem::path> file(const std::string& path) const;

  // Moves a finished temporary file to its final name in the received folder without replacing
  // anything; returns the name it got.
  Result<std::string> store(const std::filesystem::path& temp, const std::string& wantedName) const;

  // Makes a file of `size` unpredictable-looking bytes (the same for the same size) at a path relative
  // to the root, its folders too, replacing one that is there: large files for downloads are made on
  // demand rather than kept. Returns the full path and the SHA-256 of the content, in hexadecimal.
  struct Made {
    std::filesystem::path path;
    std::string sha256;
  };
  Result<Made> makeFile(const std::string& relative, std::uint64_t size) const;

 private:
  Result<std::filesystem::path> resolve(const std::string& path) const;
  bool inside(const std::filesystem::path& canonical) const;
  // In a closed folder, or not readable by its owner (see sandbox.cpp).
  bool closed(const std::filesystem::path& canonical) const;
  std::filesystem::path root_;
};

}  // namespace agent
