// Texts through fixed-size buffers: what is written, where it is cut, and
// that nothing lands outside the buffer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles.h"
#include "base/system_text.h"
#include "guarded_buffer.h"

using testsupport::Guarded;
using namespace std::literals;

namespace {

// The expected bytes are a string_view because they contain NULs, at which a plain C string would
// end.
struct CopyCase {
  const char* name;
  const char* text;
  int size;
  std::string_view written;  // the buffer's bytes afterwards ('#' untouched)
  bool fit;
};

// The size counts the terminator: "abc" needs 4, and "abcd" in 4 is cut to "abc" plus NUL with a
// false result. With size 0 or below not even a terminator is written.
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
    // One byte more than the function is told about; it must still be '#' afterwards, which
    // catches a write just past the end.
    Guarded buffer(room + 1);
    EXPECT_EQ(CopyToBuffer(c.text, buffer.data(), c.size), c.fit);
    EXPECT_EQ(buffer.Content().substr(0, room), c.written);
    EXPECT_EQ(buffer.Content()[room], '#');
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(CopyToBuffer, NullBufferIsLeftAlone) {
  // The cast gives the null pointer a character type, so that the narrow and the wide form are
  // both tried.
  EXPECT_FALSE(CopyToBuffer("abc", static_cast<char*>(nullptr), 8));
  EXPECT_FALSE(CopyToBuffer(L"abc", static_cast<wchar_t*>(nullptr), 8));
}

TEST(CopyToBuffer, WideTextIsCutByCharacters) {
  wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_FALSE(CopyToBuffer(L"wxyz", buffer, 3));
  // Size 3 means three wchar_t, not three bytes: two characters and the terminator, with the
  // fourth element untouched.
  EXPECT_EQ(std::wstring(buffer, 3), std::wstring(L"wx\0", 3));
  EXPECT_EQ(buffer[3], L'#');
  EXPECT_TRUE(CopyToBuffer(L"w", buffer, 4));
  EXPECT_EQ(std::wstring(buffer, 2), std::wstring(L"w\0", 2));
}

// A key of this process's own under HKEY_CURRENT_USER, removed afterwards.
class ScratchKey {
 public:
  ScratchKey() : path_("Software\\pw-system-text-" + std::to_string(GetCurrentProcessId())) {
    RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                    nullptr);
  }
  ~ScratchKey() {
    // Closed before the deletion, since Windows keeps a deleted key until its last handle is
    // closed.
    key_.reset();
    RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str());
  }
  HKEY get() const { return key_.get(); }
  // Stores exactly the bytes given and adds no terminator, so a case can hold a string that lacks
  // one.
  bool Set(const char* name, DWORD type, std::string_view data) {
    return RegSetValueExA(key_.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
  }

 private:
  std::string path_;
  unique_hkey key_;
};

struct RegTextCase {
  const char* name;
  DWORD type;
  std::string_view data;  // as stored
  bool ok;
  std::string_view text;  // what is read ("unchanged" when it cannot be)
};

TEST(ReadRegValueText, TakesUpToTheFirstNulOfWhatFitsTheBuffer) {
  // With 8 bytes, "12345678" fills the buffer and is read whole although no NUL follows, while the
  // ten bytes of "123456789" and its NUL fail and leave the text unchanged.
  constexpr DWORD kBytes = 8;
  const RegTextCase cases[] = {
      {"terminated string", REG_SZ, "C:\\app\0"sv, true, "C:\\app"sv},
      {"string without terminator", REG_SZ, "C:\\app"sv, true, "C:\\app"sv},
      {"binary data", REG_BINARY, "ab\0cd"sv, true, "ab"sv},
      {"fills the buffer", REG_BINARY, "12345678"sv, true, "12345678"sv},
      {"longer than the buffer", REG_SZ, "123456789\0"sv, false, "unchanged"sv},
      {"empty", REG_SZ, ""sv, true, ""sv},
  };
  ScratchKey key;
  ASSERT_NE(key.get(), nullptr);
  for (const RegTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(key.Set("value", c.type, c.data));
    std::string text = "unchanged";
    DWORD type = REG_NONE;
    EXPECT_EQ(ReadRegValueText(key.get(), "value", kBytes, text, &type), c.ok);
    EXPECT_EQ(text, c.text);
    if (c.ok) {
      EXPECT_EQ(type, c.type);
    }
  }
  std::string text = "unchanged";
  EXPECT_FALSE(ReadRegValueText(key.get(), "missing", kBytes, text));
  EXPECT_EQ(text, "unchanged");
}

// Without a buffer size the value is read whole, however long it is.
TEST(ReadRegValueText, WithoutASizeReadsTheWholeValue) {
  const std::string kLong(5000, 'x');
  const std::string kLongTerminated = kLong + '\0';
  const RegTextCase cases[] = {
      {"long string", REG_SZ, kLongTerminated, true, kLong},
      {"long, without terminator", REG_BINARY, kLong, true, kLong},
      {"cut at the first NUL", REG_SZ, "ab\0cd\0"sv, true, "ab"sv},
      {"empty", REG_SZ, ""sv, true, ""sv},
  };
  ScratchKey key;
  ASSERT_NE(key.get(), nullptr);
  for (const RegTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(key.Set("value", c.type, c.data));
    std::string text = "unchanged";
    DWORD type = REG_NONE;
    EXPECT_EQ(ReadRegValueText(key.get(), "value", text, &type), c.ok);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(type, c.type);
  }
  std::string text = "unchanged";
  EXPECT_FALSE(ReadRegValueText(key.get(), "missing", text));
  EXPECT_EQ(text, "unchanged");
}

TEST(ExecutablePath, IsTheRunningProgramsFullPath) {
  const std::string path = ExecutablePath();
  const std::string name = "\\base_system_text_test.exe";
  // Guards the subtraction below against wrapping and leaves room for the drive letter and colon.
  ASSERT_GT(path.size(), name.size() + 2);
  EXPECT_EQ(path[1], ':');
  EXPECT_EQ(lstrcmpiA(path.substr(path.size() - name.size()).c_str(), name.c_str()), 0) << path;
  // A missing file fails here as well: INVALID_FILE_ATTRIBUTES has every bit set, including the
  // directory bit.
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << path;
  // A path that fits the buffer is the same either way.
  EXPECT_EQ(ExecutablePath(CutPath::Kept), path);
}

// A system call that writes `texts[i]` on its i-th call the way the system
// does: its length when it fits the buffer, else the size it needs (with the
// terminator); 0 for a text of "fail".
struct FakeQuery {
  std::vector<std::string> texts;
  std::vector<DWORD> sizes;  // the buffer size of each call
  DWORD operator()(char* buffer, DWORD size) {
    // The number of sizes recorded so far is the index of this call. One call more than the case
    // provides makes at() throw, which fails the test.
    const std::string text = texts.at(sizes.size());
    sizes.push_back(size);
    if (text == "fail") return 0;
    if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
    CopyToBuffer(text, buffer, size);
    return static_cast<DWORD>(text.size());
  }
};

// The first call has size 0 and learns the need: "C:\temp\" has 8 characters, so the fake answers
// 9, and the second call offers 10. A text that has grown to 10 characters needs 11 by then, so
// the result is empty; there is no third try.
TEST(SizedText, AsksForTheSizeThenReadsIntoABufferOfIt) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::string result;
    std::vector<DWORD> sizes;
  } cases[] = {
      {"read", {"C:\\temp\\", "C:\\temp\\"}, "C:\\temp\\", {0, 10}},
      {"no size", {"fail"}, "", {0}},
      {"failed read", {"C:\\temp\\", "fail"}, "", {0, 10}},
      {"grew in between", {"C:\\temp\\", "C:\\temp\\12"}, "", {0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuery query{c.texts, {}};
    // Passed by reference so that the sizes are recorded in this object and not in a copy.
    EXPECT_EQ(SizedText(std::ref(query)), c.result);
    EXPECT_EQ(query.sizes, c.sizes);
  }
}

// Unlike SizedText, the first call already brings a buffer, so a short text takes one call. Twelve
// characters need 13, and the second call offers 14. If the text then has 14 characters it needs
// 15, and the call fails.
TEST(GrownText, AsksOnceMoreWithTheSizeTheSystemNeeds) {
  const std::string longer(12, 'x');
  const struct {
    const char* name;
    std::vector<std::string> texts;
    bool ok;
    std::string result;
    std::vector<DWORD> sizes;
  } cases[] = {
      {"fits at once", {"C:\\sys"}, true, "C:\\sys", {8}},
      {"fills the buffer", {"C:\\sys32", "C:\\sys32"}, true, "C:\\sys32", {8, 10}},
      {"longer", {longer, longer}, true, longer, {8, 14}},
      {"grew in between", {longer, longer + "xx"}, false, "unchanged", {8, 14}},
      {"fails", {"fail"}, false, "unchanged", {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuery query{c.texts, {}};
    std::string text = "unchanged";
    EXPECT_EQ(GrownText(8, std::ref(query), text), c.ok);
    // On failure the caller's text must keep its old value, whereas SizedText returns an empty
    // string.
    EXPECT_EQ(text, c.result);
    EXPECT_EQ(query.sizes, c.sizes);
  }
}

}  // namespace
