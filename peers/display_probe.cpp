// tessary-display-probe: reads what an X display really shows, for the browser tests and benchmarks of
// the session window. A page's DOM and its load events say what the browser was asked to draw; this
// reads the pixels that reached the screen.
//
//   tessary-display-probe capture FILE.png [X Y W H]
//       The screen (or a part of it) as a PNG image.
//
//   tessary-display-probe watch --image X,Y,W,H --picture W,H [--background R,G,B] [--tolerance N]
//                               [--ms N] [--frames N] [--interval-us N]
//       Watches the remote screen of a session window whose remote picture carries frame codes
//       (peers/common/frame_code.h). --image is where it lies on the display, --picture the remote
//       picture's size in its own pixels. Each sample reads the two code rows and a row across the
//       middle of the image. A line is printed whenever what is seen changes:
//           F <monotonic µs> <top code> <bottom code> <blank>
//       (-1 for a row that reads no valid code; blank is 1 when a point of the middle row shows the page
//       background), and at the end, after --ms milliseconds, once --frames different frames have been
//       seen whole, or (with neither) when standard input closes:
//           END samples=N frames=N blank=N unreadable=N torn=N
//       A sample is torn when the two rows read two different valid codes, unreadable when a row reads no
//       valid code. The rows are read one after the other, and a paint can land in between, so a sample
//       counts as blank, unreadable or torn only when the next sample reads exactly the same: what the
//       display really shows stays there until the next paint. Counting starts with the first whole frame
//       seen: until the display has shown one, the page has nothing of the remote screen to show.
//
//   tessary-display-probe keys --at X,Y --key NAME --count N [--interval-ms N]
//       Types a key as a keyboard would, through the X server's test extension: moves the pointer to
//       X,Y (the window there then has the keyboard, since without a window manager the focus follows
//       the pointer), then presses and releases the key (an X keysym name such as Pause or F9) N times,
//       one press every --interval-ms milliseconds (default 25) plus up to a quarter of that at random,
//       so that presses never keep step with the frames being drawn. Prints the clocks, then each press:
//           CLOCK <monotonic µs> <wall-clock µs>
//           K <monotonic µs>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/frame_code.h"

namespace {

struct Rgb {
  int r, g, b;
};

std::int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The two clocks side by side, so that times taken on the wall clock (a page's) can be compared.
void printClocks() {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  std::printf("CLOCK %lld %lld\n", static_cast<long long>(monotonicMicros()),
              static_cast<long long>(real.tv_sec) * 1000000 + real.tv_nsec / 1000);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tessary-display-probe: %s\n"
               "usage: tessary-display-probe capture FILE [X Y W H]\n"
               "       tessary-display-probe watch --image X,Y,W,H --picture W,H [--background R,G,B]\n"
               "                                  [--tolerance N] [--ms N] [--interval-us N]\n"
               "       tessary-display-probe keys --at X,Y --key NAME --count N [--interval-ms N]\n",
               why);
  std::exit(2);
}

std::vector<double> numbers(const char* text, std::size_t count, const char* what) {
  std::vector<double> out;
  std::string s(text);
  std::size_t at = 0;
  while (out.size() < count) {
    std::size_t end = s.find(',', at);
    std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    char* stop = nullptr;
    double v = std::strtod(part.c_str(), &stop);
    if (part.empty() || *stop != '\0' || !std::isfinite(v)) usage(what);
    out.push_back(v);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (out.size() != count) usage(what);
  return out;
}

// One horizontal row of the screen, read through shared memory (one request, so a row is never half
// of one frame and half of the next).
class Row {
 public:
  Row(Display* d, int x, int y, int width) : d_(d), x_(x), y_(y) {
    int screen = DefaultScreen(d);
    img_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm_,
                           static_cast<unsigned>(width), 1);
    if (!img_) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    // Marked for removal at once: it goes when both sides have detached, even if this process dies.
    ok_ = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_);
    XSync(d, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~Row() {
    if (ok_) XShmDetach(d_, &shm_);
    if (img_) XDestroyImage(img_);
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  }
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  bool ok() const { return ok_; }
  bool read() { return XShmGetImage(d_, DefaultRootWindow(d_), img_, x_, y_, AllPlanes); }
  Rgb at(int x) const {
    x = std::clamp(x - x_, 0, img_->width - 1);
    unsigned long p = XGetPixel(img_, x, 0);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

 private:
  Display* d_;
  int x_, y_;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool ok_ = false;
};

// A PNG file of 8-bit RGB rows: signature, header, one compressed data chunk, end.
bool writePng(const char* file, int w, int h, const std::vector<unsigned char>& rgb) {
  auto chunk = [](std::string& out, const char* type, const std::string& body) {
    auto be32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
    };
    be32(static_cast<std::uint32_t>(body.size()));
    std::string typed = std::string(type) + body;
    out += typed;
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  };
  std::string raw;
  raw.reserve(static_cast<std::size_t>(h) * (w * 3 + 1));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * w * 3, static_cast<std::size_t>(w) * 3);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return false;
  packed.resize(packedSize);
  std::string header;
  for (std::uint32_t v : {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)})
    for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<char>((v >> s) & 0xff));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file, "wb"), std::fclose);
  if (!f) return false;
  return std::fwrite(png.data(), 1, png.size(), f.get()) == png.size();
}

int capture(Display* d, int argc, char** argv) {
  if (argc != 1 && argc != 5) usage("capture takes a file and an optional X Y W H");
  int screen = DefaultScreen(d);
  int x = 0, y = 0, w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  if (argc == 5) {
    x = std::atoi(argv[1]);
    y = std::atoi(argv[2]);
    w = std::atoi(argv[3]);
    h = std::atoi(argv[4]);
    if (w <= 0 || h <= 0) usage("capture: bad size");
  }
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) {
    std::fprintf(stderr, "tessary-display-probe: the display gave no image of %dx%d+%d+%d\n", w, h, x, y);
    return 1;
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      unsigned long p = XGetPixel(img, col, row);
      unsigned char* px = &rgb[(static_cast<std::size_t>(row) * w + col) * 3];
      px[0] = (p >> 16) & 0xff;
      px[1] = (p >> 8) & 0xff;
      px[2] = p & 0xff;
    }
  }
  XDestroyImage(img);
  if (!writePng(argv[0], w, h, rgb)) {
    std::perror(argv[0]);
    return 1;
  }
  return 0;
}

int watch(Display* d, int argc, char** argv) {
  std::optional<std::vector<double>> image, picture;
  Rgb background{26, 26, 26};
  int tolerance = 6;
  long ms = 0, intervalUs = 200, wantFrames = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--image") image = numbers(value(), 4, "--image takes X,Y,W,H");
    else if (a == "--picture") picture = numbers(value(), 2, "--picture takes W,H");
    else if (a == "--background") {
      auto v = numbers(value(), 3, "--background takes R,G,B");
      background = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
    } else if (a == "--tolerance") tolerance = std::atoi(value());
    else if (a == "--ms") ms = std::atol(value());
    else if (a == "--frames") wantFrames = std::atol(value());
    else if (a == "--interval-us") intervalUs = std::atol(value());
    else usage(("unknown option " + a).c_str());
  }
  if (!image || !picture) usage("watch needs --image and --picture");
  const double ix = (*image)[0], iy = (*image)[1], iw = (*image)[2], ih = (*image)[3];
  const int pw = static_cast<int>((*picture)[0]), ph = static_cast<int>((*picture)[1]);
  if (iw < 1 || ih < 1 || pw < 1 || ph < 1) usage("empty image or picture");
  const double sx = iw / pw, sy = ih / ph;
  const double cell = framecode::cellSize(pw);

  // A code row is read across the centres of its cells; the middle row across the whole image.
  struct CodeRow {
    std::unique_ptr<Row> row;
    std::array<int, framecode::kCells> xs{};
  };
  auto codeRow = [&](framecode::Place p) {
    CodeRow r;
    int y = static_cast<int>(std::floor(iy + (p.y + cell / 2) * sy));
    for (int i = 0; i < framecode::kCells; ++i) r.xs[i] = static_cast<int>(std::floor(ix + (p.x + (i + 0.5) * cell) * sx));
    r.row = std::make_unique<Row>(d, r.xs.front(), y, r.xs.back() - r.xs.front() + 1);
    return r;
  };
  CodeRow top = codeRow(framecode::topRow(pw, ph));
  CodeRow bottom = codeRow(framecode::bottomRow(pw, ph));
  Row middle(d, static_cast<int>(std::ceil(ix)), static_cast<int>(iy + ih / 2), std::max(1, static_cast<int>(iw) - 1));
  std::array<int, 5> probes{};
  for (std::size_t i = 0; i < probes.size(); ++i) probes[i] = static_cast<int>(ix + iw * (0.1 + 0.2 * static_cast<double>(i)));
  if (!top.row->ok() || !bottom.row->ok() || !middle.ok()) {
    std::fprintf(stderr, "tessary-display-probe: the display offers no shared-memory images (MIT-SHM)\n");
    return 1;
  }

  auto readCode = [](CodeRow& r) -> long {
    if (!r.row->read()) return -2;
    std::array<bool, framecode::kCells> bits{};
    for (int i = 0; i < framecode::kCells; ++i) {
      Rgb c = r.row->at(r.xs[i]);
      bits[i] = c.r * 299 + c.g * 587 + c.b * 114 > 128 * 1000;
    }
    return framecode::decode(bits);
  };
  auto isBackground = [&](Rgb c) {
    return std::abs(c.r - background.r) <= tolerance && std::abs(c.g - background.g) <= tolerance &&
           std::abs(c.b - background.b) <= tolerance;
  };

  printClocks();
  const std::int64_t start = monotonicMicros();
  long samples = 0, frames = 0, blanks = 0, unreadable = 0, torn = 0;
  long lastTop = -3, lastBottom = -3, lastWhole = -1;
  int lastBlank = -1;
  for (;;) {
    if (wantFrames > 0 && frames >= wantFrames) break;
    if (ms > 0) {
      if (monotonicMicros() - start >= ms * 1000) break;
    } else if (wantFrames == 0) {
      pollfd in{0, POLLIN, 0};
      char buf[256];
      if (poll(&in, 1, 0) > 0 && read(0, buf, sizeof buf) <= 0) break;
    }
    long t = readCode(top);
    long b = readCode(bottom);
    if (t == -2 || b == -2 || !middle.read()) {
      std::fprintf(stderr, "tessary-display-probe: reading the screen failed\n");
      return 1;
    }
    std::int64_t at = monotonicMicros();
    int blank = 0;
    for (int x : probes) blank |= isBackground(middle.at(x)) ? 1 : 0;
    ++samples;
    if (lastWhole >= 0 && t == lastTop && b == lastBottom && blank == lastBlank) {
      blanks += blank;
      if (t < 0 || b < 0) ++unreadable;
      else if (t != b) ++torn;
    }
    if (t >= 0 && t == b && t != lastWhole) {
      lastWhole = t;
      ++frames;
    }
    if (t != lastTop || b != lastBottom || blank != lastBlank) {
      std::printf("F %lld %ld %ld %d\n", static_cast<long long>(at), t, b, blank);
      lastTop = t;
      lastBottom = b;
      lastBlank = blank;
    }
    if (intervalUs > 0) usleep(static_cast<useconds_t>(intervalUs));
  }
  std::printf("END samples=%ld frames=%ld blank=%ld unreadable=%ld torn=%ld\n", samples, frames, blanks, unreadable, torn);
  std::fflush(stdout);
  return 0;
}

int keys(Display* d, int argc, char** argv) {
  std::optional<std::vector<double>> at;
  std::string name;
  long count = 0, intervalMs = 25;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--at") at = numbers(value(), 2, "--at takes X,Y");
    else if (a == "--key") name = value();
    else if (a == "--count") count = std::atol(value());
    else if (a == "--interval-ms") intervalMs = std::atol(value());
    else usage(("unknown option " + a).c_str());
  }
  if (!at || name.empty() || count < 1 || count > 100000 || intervalMs < 1 || intervalMs > 60000)
    usage("keys needs --at, --key and a --count from 1 to 100000 (--interval-ms from 1 to 60000)");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "tessary-display-probe: the display has no XTEST extension\n");
    return 1;
  }
  KeySym sym = XStringToKeysym(name.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) {
    std::fprintf(stderr, "tessary-display-probe: no key %s on this display's keyboard\n", name.c_str());
    return 1;
  }
  XTestFakeMotionEvent(d, -1, static_cast<int>((*at)[0]), static_cast<int>((*at)[1]), CurrentTime);
  XSync(d, False);
  printClocks();
  unsigned seed = static_cast<unsigned>(monotonicMicros());
  for (long i = 0; i < count; ++i) {
    std::printf("K %lld\n", static_cast<long long>(monotonicMicros()));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XFlush(d);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    long us = intervalMs * 1000 + static_cast<long>(rand_r(&seed) % static_cast<unsigned>(intervalMs * 250 + 1));
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("no command");
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "tessary-display-probe: cannot open the display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY is not set)");
    return 1;
  }
  std::string cmd = argv[1];
  int rc;
  if (cmd == "capture") rc = capture(d, argc - 2, argv + 2);
  else if (cmd == "watch") rc = watch(d, argc - 1, argv + 1);
  else if (cmd == "keys") rc = keys(d, argc - 1, argv + 1);
  else usage(("unknown command " + cmd).c_str());
  XCloseDisplay(d);
  return rc;
}
