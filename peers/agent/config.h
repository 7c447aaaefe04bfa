#pragma once
// What the simulator runs: the relay to reach, and one record per simulated computer, from a JSON file
// (the development relay's --demo writes one) and/or the command line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace agent {

enum class Approval { automatic, delayed, refused, never };

// Ways a simulated agent can be told to misbehave, so that viewers' defences can be exercised.
struct Misbehaviour {
  bool badConfirm = false;         // sends a wrong confirmation tag in pake_ok
  bool acceptAnyTag = false;       // answers pake_ok even when the viewer's tag is wrong
  std::optional<std::uint64_t> tamper;   // flips a bit in sealed message number N
  std::optional<std::uint64_t> reorder;  // sends sealed message N after message N + 1
  std::optional<std::uint64_t> dropAfter;  // closes the relay connection after N sealed messages
  bool notJpeg = false;            // the first frame is not a JPEG
  bool namelessDownload = false;   // a download's begin names no file
  // Lies about what the computer has, for the viewer's checks of what it is told:
  std::optional<std::uint64_t> monitors;      // screen reports claim N monitors, the one shown past the last
  bool bidiNames = false;          // listed file names (and a download's begin) start with U+202E
  bool secondBegin = false;        // a download's begin is followed by another naming a different file
  std::optional<std::uint64_t> declareSize;   // a download's begin declares N bytes, whatever is sent
  bool badEntries = false;         // listings carry malformed entries among the real ones
  std::optional<std::uint64_t> manyEntries;   // listings carry N more file entries
  std::optional<std::uint64_t> chatFlood;     // once approved, N chat messages at once
  std::optional<std::uint64_t> bigClipboard;  // once approved, a clipboard text of N characters
};

struct AgentProfile {
  std::string id;
  std::string password;  // 8 digits; a random one when empty
  std::string name;
  std::string version;
  bool installed = true;
  std::string deviceKey;  // a random one when empty
  int width = 1280, height = 720;
  std::string platform = "windows";
  int monitors = 1;
  std::vector<std::string> caps{"file", "clipboard", "download", "monitors", "chat"};
  Approval approval = Approval::automatic;
  int approvalDelayMs = 3000;
  int inflight = 1;          // frames sent ahead of the viewer's acknowledgements
  int fps = 30;              // at most this many frames a second
  int quality = 70;          // JPEG quality
  bool frameCode = false;    // each frame carries its number as a code of cells (common/frame_code.h)
  std::size_t pieceSize = 256 * 1024;      // bytes per download piece
  std::size_t downloadWindow = 16u << 20;  // the most unacknowledged download bytes in flight (the window
                                           // sized to the link grows to it; agent/transfers.h)
  std::uint64_t maxUpload = 4ull << 30;    // largest file accepted
  int guessLimit = 5;        // failed confirmations in a row before the password is locked
  int lockoutMs = 60000;     // how long a locked password stays locked before it is renewed
  Misbehaviour misbehave;
};

struct SimConfig {
  std::string relay;      // ws://127.0.0.1:P/remote
  std::string accessKey;
  std::string org;
  std::vector<AgentProfile> agents;
  std::string sandbox;    // root folder; one subfolder per agent
  std::string logFile;
  std::optional<int> controlPort;
};

// What the command line asks for: help, or a configuration to run.
struct CommandLine {
  bool help = false;
  SimConfig config;
};

// Reads the command line (the program name excluded) and the --config file it names. The failure is one
// line for the person who typed it; usage() is the summary to show with it.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);
// Reads one configuration file's text into `into` (agents appended).
Status parseConfigText(const std::string& text, SimConfig& into);
// Checks one agent's values.
Status validate(const AgentProfile& a);
std::string usage();

// Whether the agent announces the capability ("file", "download", …).
bool hasCapability(const AgentProfile& a, std::string_view cap);

std::string randomPassword();
std::string randomHexKey();

}  // namespace agent
