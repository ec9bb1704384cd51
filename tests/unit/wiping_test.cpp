// The wiping of buffers that may hold a password: the texts of a parsed JSON value, and the line
// reader of the test driver.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/json_wipe.hpp"
#include "core/model/secret_text.hpp"
#include "core/model/wiped_line.hpp"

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

TEST(Wiping, TheLineReaderReadsAsGetlineDoes) {
  const std::string long_line(5000, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\n  c\n", {"a\r", "", "  c"}},
      {long_line + "\n" + "y", {long_line, "y"}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::vector<std::string> read;
    std::string line;
    while (read_line_wiped(in, line)) read.push_back(line);
    EXPECT_EQ(read, c.lines) << c.input.substr(0, 20);
    EXPECT_TRUE(in.eof());
    wipe_string(line);
  }
}

}  // namespace
}  // namespace vexa::core::model
