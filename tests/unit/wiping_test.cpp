// The wiping of buffers that may hold a password: the texts of a parsed JSON value, and the line
// reader of the test driver.

#include <alloca.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/json_wipe.hpp"
#include "core/model/secret_text.hpp"
#include "core/model/wiped_line.hpp"
#include "support/process_memory.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;

TEST(Wiping, JsonTextsAreZeroedInTheirOwnBuffersAndTheStructureStays) {
  json value = json::parse(R"({"request":{"password":"a-password-long-enough-for-the-heap","port":389,)"
                           R"("list":["short",{"deep":"another-long-text-in-the-heap"}],"flag":true},"n":null})");
  struct Watched {
    std::string* text;
    const char* buffer;
    std::size_t capacity;
  };
  std::vector<Watched> watched;
  for (const char* at : {"/request/password", "/request/list/0", "/request/list/1/deep"}) {
    std::string& text = value.at(json::json_pointer(at)).get_ref<std::string&>();
    watched.push_back({&text, text.data(), text.capacity()});
  }
  wipe_json_texts(value);
  for (const Watched& w : watched) {
    EXPECT_EQ(w.text->data(), w.buffer);
    EXPECT_TRUE(w.text->empty());
    EXPECT_EQ(std::string_view(w.buffer, w.capacity).find_first_not_of('\0'), std::string_view::npos);
  }
  EXPECT_EQ(value.dump(), R"({"n":null,"request":{"flag":true,"list":["",{"deep":""}],"password":"","port":389}})");
}

// The input as the driver gets it: a pipe, written by another thread so that a long input never
// blocks the writer on a full pipe.
std::vector<std::pair<WipedLineReader::Read, std::string>> read_all(const std::string& input, std::size_t max_line) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::thread writer([&input, fd = ends[1]] {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::vector<std::pair<WipedLineReader::Read, std::string>> read;
  {
    WipedLineReader reader(ends[0], max_line);
    std::string line;
    for (;;) {
      const WipedLineReader::Read kind = reader.next(line);
      if (kind == WipedLineReader::Read::End) break;
      read.emplace_back(kind, line);
    }
    wipe_string(line);
  }
  writer.join();
  ::close(ends[0]);
  return read;
}

TEST(Wiping, TheLineReaderReadsAsGetlineDoes) {
  using enum WipedLineReader::Read;
  const std::string long_line(200'000, 'x');  // beyond the reader's buffer of 64 KiB
  struct Case {
    std::string input;
    std::size_t bound;
    std::vector<std::pair<WipedLineReader::Read, std::string>> lines;
  };
  const std::vector<Case> cases{
      {"", 100, {}},
      {"\n", 100, {{Line, ""}}},
      {"a\nb", 100, {{Line, "a"}, {Line, "b"}}},
      {"a\nb\n", 100, {{Line, "a"}, {Line, "b"}}},
      {"a\r\n\n  c\n", 100, {{Line, "a\r"}, {Line, ""}, {Line, "  c"}}},
      {std::string("a\0b\n", 4), 100, {{Line, std::string("a\0b", 3)}}},
      {long_line + "\n" + "y", 1'000'000, {{Line, long_line}, {Line, "y"}}},
      // Longer than the bound: dropped up to its line feed, and the next line is read as usual.
      {"12345678\nok\n123456789\nok again", 8, {{Line, "12345678"}, {Line, "ok"}, {TooLong, ""}, {Line, "ok again"}}},
      {long_line + "\nafter\n", 8, {{TooLong, ""}, {Line, "after"}}},
      {long_line, 8, {{TooLong, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.input, c.bound), c.lines) << c.input.substr(0, 20);
}

// Leaves `text` in a frame far below the caller's, as a call that has returned leaves what it
// held.
[[gnu::noinline]] void leave_on_the_stack(const std::string& text) {
  constexpr std::size_t kDepth = 100 * 1024;  // below the frames of the scan itself
  auto* area = static_cast<volatile char*>(alloca(kDepth));
  for (std::size_t i = 0; i < text.size(); ++i) area[i] = text[i];
}

TEST(Wiping, TheStackBelowTheCallerIsZeroed) {
  std::string text = "a text left on the stack by a call that has returned";
  for (char& c : text) c = static_cast<char>(c ^ 0x20);  // not a copy of the program's constant
  leave_on_the_stack(text);
  EXPECT_EQ(test::find_in_process_memory(::getpid(), text, "[stack]").size(), 1u);
  wipe_stack_below();
  EXPECT_EQ(test::find_in_process_memory(::getpid(), text, "[stack]"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexa::core::model
