// What Windows and inventory tools read from the three deliverables, read the
// way they read it: the version resource through GetFileVersionInfo and
// VerQueryValue, patchwarden's manifest as the loader's resource 1 of type
// RT_MANIFEST.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/product_version.h"
#include "paths.h"

namespace {

struct Deliverable {
  const char* file;
  DWORD fileType;
  const char* description;
  const char* internalName;
};

// gtest names a case by its file.
void PrintTo(const Deliverable& d, std::ostream* out) { *out << d.file; }

constexpr Deliverable kDeliverables[] = {
    {"patchwarden.exe", VFT_APP, "Hotfix packer and controller for multi-fixes", "patchwarden"},
    {"wallmend.dll", VFT_DLL, "Firewall update plug-in", "wallmend"},
    {"basicmend.dll", VFT_DLL, "Generic update plug-in", "basicmend"},
};

// The version block of a file, as GetFileVersionInfoA returns it.
std::vector<char> ReadVersionBlock(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return {};
  return block;
}

// A string of the StringFileInfo table the block's first translation names.
std::string QueryString(std::vector<char>& block, const std::string& name) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation))
    return "<no translation>";
  char query[128];
  wsprintfA(query, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language, translations[0].codePage,
            name.c_str());
  char* text = nullptr;
  if (!VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&text), &length) || !text)
    return "<no " + name + ">";
  return std::string(text);
}

class VersionResource : public ::testing::TestWithParam<Deliverable> {};

TEST_P(VersionResource, FixedInfoHoldsTheProductVersion) {
  const Deliverable& d = GetParam();
  std::vector<char> block = ReadVersionBlock(testsupport::BinPath(d.file));
  ASSERT_FALSE(block.empty()) << d.file << " has no version resource (error " << GetLastError() << ")";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = MAKELONG(PW_VERSION_MINOR, PW_VERSION_MAJOR);
  const DWORD ls = MAKELONG(PW_VERSION_REVISION, PW_VERSION_BUILD);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, d.fileType);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_DEBUG, 0u) << "a release is not a debug build";
}

TEST_P(VersionResource, StringsNameTheVersionAndTheFile) {
  const Deliverable& d = GetParam();
  std::vector<char> block = ReadVersionBlock(testsupport::BinPath(d.file));
  ASSERT_FALSE(block.empty()) << d.file << " has no version resource";
  EXPECT_EQ(QueryString(block, "FileVersion"), "8.3.120.0");
  EXPECT_EQ(QueryString(block, "FileVersion"), PW_VERSION_TEXT);
  EXPECT_EQ(QueryString(block, "ProductVersion"), PW_VERSION_TEXT);
  EXPECT_EQ(QueryString(block, "CompanyName"), "Varnok");
  EXPECT_EQ(QueryString(block, "ProductName"), "patchwarden");
  EXPECT_EQ(QueryString(block, "FileDescription"), d.description);
  EXPECT_EQ(QueryString(block, "OriginalFilename"), d.file);
  EXPECT_EQ(QueryString(block, "InternalName"), d.internalName);
  EXPECT_EQ(QueryString(block, "LegalCopyright"), "Copyright (C) Varnok. All rights reserved.");
}

INSTANTIATE_TEST_SUITE_P(Deliverables, VersionResource, ::testing::ValuesIn(kDeliverables),
                         [](const ::testing::TestParamInfo<Deliverable>& info) {
                           return std::string(info.param.internalName);
                         });

// patchwarden.exe's RT_MANIFEST resource 1, as bytes.
std::string ReadManifest() {
  HMODULE module = LoadLibraryExA(testsupport::BinPath("patchwarden.exe").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return {};
  std::string bytes;
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  if (found) {
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data) bytes.assign(static_cast<const char*>(data), SizeofResource(module, found));
  }
  FreeLibrary(module);
  return bytes;
}

constexpr char kAsmV1[] = "urn:schemas-microsoft-com:asm.v1";
constexpr char kAsmV2[] = "urn:schemas-microsoft-com:asm.v2";
constexpr char kCompatibility[] = "urn:schemas-microsoft-com:compatibility.v1";

class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadManifest();
    ASSERT_FALSE(bytes_.empty()) << "patchwarden.exe has no manifest resource 1";
    pugi::xml_parse_result parsed = document_.load_buffer(bytes_.data(), bytes_.size());
    ASSERT_TRUE(parsed) << "the manifest is not well-formed: " << parsed.description() << " at byte "
                        << parsed.offset;
    assembly_ = document_.document_element();
  }
  std::string bytes_;
  pugi::xml_document document_;
  pugi::xml_node assembly_;
};

TEST_F(Manifest, AsksToRunAsInvokerWithoutUiAccess) {
  ASSERT_STREQ(assembly_.name(), "assembly");
  EXPECT_STREQ(assembly_.attribute("xmlns").value(), kAsmV1);
  EXPECT_STREQ(assembly_.attribute("manifestVersion").value(), "1.0");
  pugi::xml_node level = assembly_.select_node("trustInfo/security/requestedPrivileges/requestedExecutionLevel").node();
  ASSERT_TRUE(level) << bytes_;
  EXPECT_STREQ(level.attribute("level").value(), "asInvoker");
  EXPECT_STREQ(level.attribute("uiAccess").value(), "false");
  EXPECT_EQ(assembly_.select_nodes("//requestedExecutionLevel").size(), 1u);
}

// Windows XP SP2 refuses a trustInfo in the assembly's own namespace (the
// program does not start) and restarts the machine on an element that
// declares one namespace twice; the v2 namespace, declared once, loads on
// every target.
TEST_F(Manifest, TrustInfoIsInAFormWindowsXpLoads) {
  pugi::xml_node trust = assembly_.child("trustInfo");
  ASSERT_TRUE(trust);
  EXPECT_STREQ(trust.attribute("xmlns").value(), kAsmV2);
  for (pugi::xpath_node n : document_.select_nodes("//*")) {
    std::set<std::string> declared;
    for (pugi::xml_attribute a : n.node().attributes()) {
      std::string name = a.name();
      if (name != "xmlns" && name.rfind("xmlns:", 0) != 0) continue;
      EXPECT_TRUE(declared.insert(a.value()).second)
          << "<" << n.node().name() << "> declares " << a.value() << " twice";
    }
  }
  // The version of the program's identity is the product's.
  pugi::xml_node identity = assembly_.child("assemblyIdentity");
  ASSERT_TRUE(identity);
  EXPECT_STREQ(identity.attribute("version").value(), PW_VERSION_TEXT);
  EXPECT_STREQ(identity.attribute("type").value(), "win32");
  EXPECT_STREQ(identity.attribute("processorArchitecture").value(), "x86");
}

TEST_F(Manifest, NamesEverySupportedSystemFromVistaOn) {
  pugi::xml_node compatibility = assembly_.child("compatibility");
  ASSERT_TRUE(compatibility);
  EXPECT_STREQ(compatibility.attribute("xmlns").value(), kCompatibility);
  std::set<std::string> ids;
  for (pugi::xml_node os : compatibility.child("application").children("supportedOS"))
    ids.insert(os.attribute("Id").value());
  const std::set<std::string> expected = {
      "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
  };
  EXPECT_EQ(ids, expected);
}

// The system's own manifest parser takes the resource as an activation
// context, as it does when it starts the program.
TEST_F(Manifest, LoaderBuildsAnActivationContextFromIt) {
  std::string path = testsupport::BinPath("patchwarden.exe");
  ACTCTXA context = {};
  context.cbSize = sizeof(context);
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = path.c_str();
  context.lpResourceName = MAKEINTRESOURCEA(1);
  HANDLE handle = CreateActCtxA(&context);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  ReleaseActCtx(handle);
}

}  // namespace
