#include "core/model/wiped_line.hpp"

#include <algorithm>

#include "core/model/secret_text.hpp"

namespace vexa::core::model {

bool read_line_wiped(std::istream& in, std::string& line) {
  wipe_string(line);
  std::streambuf* input = in.rdbuf();
  if (!in.good() || input == nullptr) {
    in.setstate(std::ios::failbit);
    return false;
  }
  bool any = false;
  for (;;) {
    const auto next = input->sbumpc();
    if (std::char_traits<char>::eq_int_type(next, std::char_traits<char>::eof())) {
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return any;
    }
    any = true;
    const char c = std::char_traits<char>::to_char_type(next);
    if (c == '\n') return true;
    if (line.size() == line.capacity()) {
      std::string bigger;
      bigger.reserve(std::max<std::size_t>(2 * line.capacity(), 256));
      bigger.append(line);
      wipe_string(line);
      line.swap(bigger);  // `bigger` now holds the old, wiped buffer and releases it
    }
    line.push_back(c);
  }
}

}  // namespace vexa::core::model
