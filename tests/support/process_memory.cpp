/*
 * Reads /proc/PID/maps line by line and keeps only mappings that are readable, match
 * `mapping_name` when one is given, and are at most 1 GiB. It reads each kept mapping through
 * /proc/PID/mem with pread in chunks of at most 1 MiB. Every occurrence is reported as its
 * absolute address followed by the full maps line.
 */
#include "support/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vexa::test {

std::vector<std::string> find_in_process_memory(pid_t pid, std::string_view needle, std::string_view mapping_name) {
  // Refused because the chunk step below subtracts one from the needle's length.
  if (needle.empty()) throw std::invalid_argument("nothing to look for");
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  if (!maps) throw std::runtime_error("cannot read the process's maps");
  const int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open the process's memory");

  constexpr std::uint64_t kChunk = 1 << 20;
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
  std::vector<std::string> found;
  std::string chunk;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    // The second field is the permission set, such as "r-xp"; only a leading 'r' is read.
    if (permissions.empty() || permissions[0] != 'r') continue;
    if (!mapping_name.empty() && !std::string_view(line).ends_with(mapping_name)) continue;
    const auto dash = range.find('-');
    // For the range "7f00-7f10", begin is 0x7f00 and end is 0x7f10.
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > kLargest) continue;
    // Chunks overlap by the needle's length less one, so that no occurrence falls between two.
    for (std::uint64_t at = begin; at < end;) {
      const std::uint64_t size = std::min(kChunk, end - at);
      chunk.resize(size);
      const ssize_t got = ::pread(mem, chunk.data(), size, static_cast<off_t>(at));
      // Only this mapping is given up; the search goes on with the next line.
      if (got <= 0) break;  // [vvar] and the like cannot be read
      const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t hit = view.find(needle); hit != std::string_view::npos; hit = view.find(needle, hit + 1)) {
        found.push_back(fmt::format("{:#x} in {}", at + hit, line));
      }
      if (static_cast<std::uint64_t>(got) < size || at + size >= end) break;
      // With a 5-byte needle, the next chunk starts 4 bytes before this one's end. A match across
      // the boundary is then found once, and a match lying wholly in those 4 bytes is impossible,
      // so no hit is reported twice.
      at += size - (needle.size() - 1);
    }
  }
  ::close(mem);
  return found;
}

}  // namespace vexa::test
