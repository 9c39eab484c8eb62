// Texts through fixed-size buffers: what is written, where it is cut, and
// that nothing lands outside the buffer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/system_text.h"
#include "guarded_buffer.h"

using testsupport::Guarded;
using namespace std::literals;

namespace {

struct CopyCase {
  const char* name;
  const char* text;
  int size;
  std::string_view written;  // the buffer's bytes afterwards ('#' untouched)
  bool fit;
};

TEST(CopyToBuffer, CutsAtTheSizeAndTerminates) {
  const CopyCase cases[] = {
      {"fits with room", "abc", 5, "abc\0#"sv, true},
      {"fits exactly", "abc", 4, "abc\0"sv, true},
      {"one too long", "abcd", 4, "abc\0"sv, false},
      {"room for the terminator only", "abc", 1, "\0"sv, false},
      {"empty text", "", 3, "\0##"sv, true},
      {"size 0", "abc", 0, ""sv, false},
      {"negative size", "abc", -1, ""sv, false},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t room = c.size > 0 ? static_cast<size_t>(c.size) : 0;
    Guarded buffer(room + 1);
    EXPECT_EQ(CopyToBuffer(c.text, buffer.data(), c.size), c.fit);
    EXPECT_EQ(buffer.Content().substr(0, room), c.written);
    EXPECT_EQ(buffer.Content()[room], '#');
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(CopyToBuffer, NullBufferIsLeftAlone) {
  EXPECT_FALSE(CopyToBuffer("abc", static_cast<char*>(nullptr), 8));
  EXPECT_FALSE(CopyToBuffer(L"abc", static_cast<wchar_t*>(nullptr), 8));
}

TEST(CopyToBuffer, WideTextIsCutByCharacters) {
  wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_FALSE(CopyToBuffer(L"wxyz", buffer, 3));
  EXPECT_EQ(std::wstring(buffer, 3), std::wstring(L"wx\0", 3));
  EXPECT_EQ(buffer[3], L'#');
  EXPECT_TRUE(CopyToBuffer(L"w", buffer, 4));
  EXPECT_EQ(std::wstring(buffer, 2), std::wstring(L"w\0", 2));
}

}  // namespace
