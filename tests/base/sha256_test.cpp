// SHA-256: the standard test vectors, and files (empty, small, several MB)
// hashed against the Linux sha256sum of the same bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "paths.h"

namespace {

std::string HexOf(const std::string& bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return Sha256Hex(hash.Finish());
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// FIPS 180-2, appendix B, and the empty message.
TEST(Sha256, StandardVectors) {
  const Vector vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(HexOf(v.message), v.digest) << v.name;
}

// Bytes given in pieces of any size hash as the whole.
TEST(Sha256, PiecesHashAsTheWhole) {
  const std::string message(200000, 'x');
  Sha256 hash;
  for (size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 % 997 + 1)
    hash.Update(message.data() + at, std::min(piece, message.size() - at));
  EXPECT_EQ(Sha256Hex(hash.Finish()), HexOf(message));
}

// What Linux's sha256sum prints for the file: Wine starts a Unix program
// given by its Z: path, with the file as its standard input.
std::string SystemSha256(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
  const std::string outPath = path + ".sum";
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return "cannot open";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  char command[] = "Z:\\usr\\bin\\sha256sum";
  const BOOL started = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &info);
  CloseHandle(in);
  CloseHandle(out);
  if (!started) return "cannot start sha256sum";
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::string text;
  // The output is complete once the 64 digits are there.
  for (int i = 0; i < 200 && (!testsupport::ReadFileBytes(outPath, &text) || text.size() < 64); ++i)
    Sleep(25);
  return text.substr(0, 64);
}

TEST(Sha256, FilesHashAsSha256sumSays) {
  testsupport::ScratchDir dir("sha");
  std::string large(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {{"empty", ""}, {"small", "kitrun archive\r\nid=HF-1\r\n"}, {"several MB", large}};
  for (const auto& f : files) {
    const std::string path = dir.File(std::string(f.name) + ".bin");
    ASSERT_TRUE(testsupport::WriteFileBytes(path, f.bytes));
    Sha256Digest digest{};
    DWORD error = 0;
    ASSERT_TRUE(HashFile(path, digest, error)) << f.name << ": " << error;
    EXPECT_EQ(Sha256Hex(digest), SystemSha256(path)) << f.name;
  }
}

TEST(Sha256, MissingFileGivesTheSystemsError) {
  Sha256Digest digest{};
  DWORD error = 0;
  EXPECT_FALSE(HashFile("C:\\no such folder\\a.kit", digest, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Sha256, VerifiedHashTexts) {
  const std::string hex = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const struct {
    std::string text;
    bool verified;
  } cases[] = {
      {"sha256:" + hex, true},
      {"sha256:" + std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), true},
      {"sha256:" + hex.substr(1), false},             // 63 digits
      {"sha256:" + hex + "0", false},                 // 65 digits
      {"sha256:" + hex.substr(1) + "g", false},       // not a hex digit
      {"SHA256:" + hex, false},                       // the prefix as written
      {"sha1:" + hex, false},
      {"1000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Sha256Digest digest{};
    EXPECT_EQ(ParseVerifiedHash(c.text, digest), c.verified) << c.text;
    if (c.verified) {
      EXPECT_EQ(Sha256Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  }
}

// The file stays readable for others while it is held, and cannot be
// written, replaced or deleted.
TEST(Sha256, HeldFileLetsReadersInOnly) {
  testsupport::ScratchDir dir("held");
  const std::string path = dir.File("a.kit");
  ASSERT_TRUE(testsupport::WriteFileBytes(path, "bytes"));
  unique_hfile held;
  DWORD error = 0;
  ASSERT_TRUE(OpenSharedForReading(path, held, error));
  std::string read;
  EXPECT_TRUE(testsupport::ReadFileBytes(path, &read));
  EXPECT_EQ(read, "bytes");
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  ASSERT_TRUE(testsupport::WriteFileBytes(dir.File("b.kit"), "other"));
  EXPECT_FALSE(MoveFileExA(dir.File("b.kit").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(MoveFileA(path.c_str(), dir.File("moved.kit").c_str()));
  held.reset();
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

}  // namespace
