/*
 * Turns command-line text into range-checked numbers and loads input files, throwing an exception
 * that names the option or the path when it refuses. The fixed-width integer parsers go through
 * parse_unsigned with their own maximum, so their narrowing casts lose no bits. A file is opened
 * first and examined through its descriptor afterwards, so the type and size that were checked
 * belong to the file that is read, even if the path is renamed in between.
 */
#include "host/numbers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "host/staged_file.h"

namespace flashup {

namespace {

using sim::errno_text;

// An open file descriptor, closed with the object.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), reason_(fd_ < 0 ? errno_text() : "") {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  const std::string& reason() const { return reason_; }  // why the open failed

 private:
  // Must stay declared before reason_: members are initialised in this order, and reason_ tests
  // fd_ and reads errno right after the open.
  int fd_;
  std::string reason_;
};

// The file's size once it is known to be a regular file. O_NONBLOCK: opening a FIFO must not wait for a writer.
uint64_t regular_file_size(const OpenFile& file, const std::filesystem::path& path) {
  if (file.fd() < 0)
    throw std::runtime_error(fmt::format("{}: cannot open the file: {}", sim::shown_path(path), file.reason()));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0)
    throw std::runtime_error(fmt::format("{}: cannot read the file: {}", sim::shown_path(path), errno_text()));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error(fmt::format("{}: a folder, not a file", sim::shown_path(path)));
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(fmt::format("{}: not a regular file (a device, FIFO or socket)", sim::shown_path(path)));
  return static_cast<uint64_t>(st.st_size);
}

// Digits only (hexadecimal ones after 0x): a number, even one too large for 64 bits.
bool all_digits(std::string_view text) {
  // Only chooses the wording of parse_unsigned's error: twenty-five nines are out of range, while
  // -1 or a bare 0x is not a number.
  bool hex = text.starts_with("0x") || text.starts_with("0X");
  if (hex) text.remove_prefix(2);
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
  });
}

}  // namespace

uint64_t parse_unsigned(std::string_view text, std::string_view option, uint64_t max) {
  std::optional<uint64_t> value = sim::parse_number(text);
  // The test max & (max + 1) is 0 when max is all one bits, so a limit of 65535 is shown as 0xFFFF
  // but 1000 in decimal.
  if (!value || *value > max)
    throw UsageError(
        fmt::format("{} {}: {}; allowed: 0 to {}", option, text,
                    value || all_digits(text) ? "out of range" : "not a number (decimal, or hexadecimal after 0x)",
                    (max & (max + 1)) == 0 ? fmt::format("0x{:X}", max) : std::to_string(max)));
  return *value;
}

uint16_t parse_u16(std::string_view text, std::string_view option) {
  return static_cast<uint16_t>(parse_unsigned(text, option, UINT16_MAX));
}

uint32_t parse_u32(std::string_view text, std::string_view option) {
  return static_cast<uint32_t>(parse_unsigned(text, option, UINT32_MAX));
}

uint64_t parse_seconds_ns(std::string_view text, std::string_view option) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so 1.5s is refused by the test of end.
  // It also accepts nan, excluded here, and inf, which fails the range test below.
  bool number = !text.empty() && ec == std::errc{} && end == text.data() + text.size() && !std::isnan(seconds);
  // Rounded before the range test: 4e-10 seconds becomes 0 and is refused, 6e-10 becomes 1 ns and
  // passes.
  double ns = std::round(seconds * 1e9);
  if (!number || !(ns >= 1) || !(seconds <= max_budget_s))
    throw UsageError(fmt::format("{} {}: {}; allowed: 0.000000001 to {:.0f} seconds", option, text,
                                 number ? "out of range" : "not a number of seconds", max_budget_s));
  return static_cast<uint64_t>(ns);
}

uint64_t input_file_size(const std::filesystem::path& path) { return regular_file_size(OpenFile(path), path); }

std::vector<uint8_t> read_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text) {
  OpenFile file(path);
  uint64_t size = regular_file_size(file, path);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > limit)
    throw std::runtime_error(
        fmt::format("{}: {} bytes, more than {} ({} bytes)", sim::shown_path(path), size, limit_text, limit));
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full, and
  // again when a signal interrupted it.
  while (got < bytes.size()) {
    ssize_t n = ::read(file.fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(fmt::format("{}: cannot read the file: {}", sim::shown_path(path), errno_text()));
    // The file became shorter after its size was taken; the resize below drops the unread tail.
    // Bytes added since then are not read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace flashup
