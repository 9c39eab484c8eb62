#include "description/creator_modes.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "description/config_xml_handler.h"
#include "base/exit_codes.h"
#include "base/handles.h"
#include "description/jar_hash.h"
#include "description/markup.h"
#include "description/sync_markup.h"
#include "base/system_text.h"
#include "base/utils.h"

// msvcrt's own split of the wide command line, by the rules that made argv.
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                                      int* startInfo);

namespace {

using Fallback = ConfigXmlHandler::Fallback;

// The start of a description: its root and an empty hotfix list.
constexpr char kNewDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content/>\r\n</hotfix>\r\n"
    "</setup>\r\n";

// The longest path that the ANSI file functions take whole.
constexpr size_t kLongestPath = MAX_PATH - 1;
// How much of a path too long to be used a message shows.
constexpr int kShownOfLongPath = 64;

void Print(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

uint32_t Fail() { return kExitFailure; }

// True when a save can keep the description as it stands; else says why.
bool CanBeWritten(const std::string& description) {
  const std::string refusal = ConfigXmlHandler::SaveRefusal(description, Fallback::None);
  if (refusal.empty()) return true;
  Print("cannot write config.xml: %s\n", refusal.c_str());
  return false;
}

// ---- what the ANSI code page cannot hold ------------------------------------

// True when the wide text comes back the same from the ANSI code page: no
// character became "?" or a look-alike.
bool HeldByCodePage(const std::wstring& wide, std::string& ansi) {
  std::wstring back;
  return WideToMultiByte(CP_ACP, wide, ansi) && MultiByteToWide(CP_ACP, ansi, back) && back == wide;
}

// The arguments of this process's command line that the ANSI code page
// cannot hold, as the program received them (the system put "?" or a
// look-alike character in place of what the code page lacks).
const std::vector<std::string>& ArgumentsLostToCodePage() {
  static const std::vector<std::string> lost = [] {
    std::vector<std::string> arguments;
    std::wstring fromAnsi;
    if (MultiByteToWide(CP_ACP, GetCommandLineA(), fromAnsi) && fromAnsi == GetCommandLineW()) return arguments;
    int argc = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    int startInfo = 0;
    if (__wgetmainargs(&argc, &argv, &env, 0, &startInfo) != 0 || argv == nullptr) return arguments;
    for (int i = 0; i < argc; ++i) {
      std::string ansi;
      if (argv[i] != nullptr && !HeldByCodePage(argv[i], ansi)) arguments.push_back(ansi);
    }
    return arguments;
  }();
  return lost;
}

// The switch's value was given with characters that the code page lacks:
// one of those arguments is the value, or a switch with it after ":".
bool LostToCodePage(const SwitchValue& sw) {
  if (sw.value.empty()) return false;
  for (const std::string& argument : ArgumentsLostToCodePage()) {
    if (argument == sw.value) return true;
    const size_t colon = argument.find(':');
    if (!argument.empty() && argument[0] == '/' && colon != std::string::npos && argument.compare(colon + 1, std::string::npos, sw.value) == 0)
      return true;
  }
  return false;
}

// A switch value that stands for what was given; else says so.
bool UsableAsGiven(const SwitchValue& sw) {
  if (!LostToCodePage(sw)) return true;
  Print("cannot use /%s:%s: it holds characters that the ANSI code page cannot hold\n", SwitchName(sw.id),
        sw.value.c_str());
  return false;
}

// A switch that a mode needs, and what it prints when the switch is not given.
struct NeededSwitch {
  SwitchId id;
  bool valueNeeded;  // given without a value counts as not given
  const char* request;
};
constexpr NeededSwitch kConfigXmlSwitch{
    SwitchId::ConfigXml, true, "please specify fully qualified path to config.xml file via /ConfigXml:<path>\n"};
constexpr NeededSwitch kJarSwitch{SwitchId::Jar, false,
                                  "please specify fully qualified path to hotfix jar file via /Jar:<path>\n"};
constexpr NeededSwitch kHotFixIniSwitch{
    SwitchId::HotFixIni, false, "please specify fully qualified path to hotfix.ini file via /HotFixIni:<path>\n"};
// An entry with an empty Hash would make the whole description unreadable.
constexpr NeededSwitch kJarHashSwitch{SwitchId::Hash, true,
                                      "please specify hash of hotfix jar file via /Hash:<hash value>\n"};
// An empty id would make every controller run refuse the description.
constexpr NeededSwitch kConfigIdSwitch{SwitchId::Hash, true, "please specify config id via /Hash:<hash value>\n"};

// The switch, given as the mode needs it and standing for what was given;
// else says what to give, or why the value cannot be used.
bool Given(const CmdLine& cmdLine, const NeededSwitch& needed, SwitchValue& sw) {
  sw = cmdLine.GetSwitch(needed.id);
  if (!sw.present || (needed.valueNeeded && sw.value.empty())) {
    Print("%s", needed.request);
    return false;
  }
  return UsableAsGiven(sw);
}

// Something exists at `here`, the path `given` stands for; else says so.
bool Found(const std::string& given, const std::string& here) {
  if (PathExists(here)) return true;
  Print("cannot file file: %s\n", given.c_str());
  if (here != given) Print("(%s here)\n", here.c_str());
  return false;
}

// ---- the description that /ConfigXml names ----------------------------------

// The folder of a path, from its full form ("C:\" for a file in a root).
std::string FolderOf(const std::string& path) {
  std::string full;
  if (!GrownText(MAX_PATH, [&](char* buffer, DWORD size) { return GetFullPathNameA(path.c_str(), size, buffer, nullptr); },
                 full))
    full = path;
  const size_t cut = full.find_last_of("\\/");
  if (cut == std::string::npos) return std::string();
  return full.substr(0, cut == 2 && full[1] == ':' ? cut + 1 : cut);
}

// The description named by /ConfigXml, or empty when it cannot be used (the
// reason printed): no path given, or one given with characters the code page
// lacks, or too long to be used whole, or one at which nothing exists in a folder that does
// not exist. Nothing is written; a description that is not there yet is
// started later (StartDescription), when it is about to be filled.
std::string NamedDescription(const CmdLine& cmdLine) {
  SwitchValue configXml;
  if (!Given(cmdLine, kConfigXmlSwitch, configXml)) return std::string();
  std::string path = Unquote(configXml.value);
  if (path.size() > kLongestPath) {
    Print("cannot use /ConfigXml:%.*s...: the path is %u characters long, at most %u can be used\n", kShownOfLongPath,
          path.c_str(), static_cast<unsigned>(path.size()), static_cast<unsigned>(kLongestPath));
    return std::string();
  }
  if (PathExists(path)) return path;
  const std::string folder = FolderOf(path);
  const DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Print("cannot create config.xml %s: the folder %s does not exist\n", path.c_str(), folder.c_str());
    return std::string();
  }
  return path;
}

// Something opens at the path and is not a file on a disk.
bool NamesADevice(const std::string& path) {
  unique_hfile opened(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return opened && GetFileType(opened.get()) != FILE_TYPE_DISK;
}

// With the description's lock held: a description that is not there, or an
// empty file, gets the start of one. False, with the reason printed, when it
// cannot be written.
bool StartDescription(const std::string& path) {
  // A device (COM1, AUX) is no description to start: its read refuses it.
  if (NamesADevice(path)) return true;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
      ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.nFileSizeLow != 0 || data.nFileSizeHigh != 0))
    return true;
  if (!WriteFileReplacing(path, kNewDescription)) {
    Print("cannot create config.xml %s\n", path.c_str());
    return false;
  }
  Print("created config.xml %s\n", path.c_str());
  return true;
}

// ---- the archive -----------------------------------------------------------

// A drive with its root, or a UNC (or "\\?\") path: a path that means the same
// file whatever the current folder of the step that reads it.
bool IsFullPath(const std::string& path) {
  if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) return true;
  const char drive = static_cast<char>(path.empty() ? 0 : UpperAscii(path[0]));
  return path.size() >= 3 && drive >= 'A' && drive <= 'Z' && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// The archive that /Jar names, as found here. The path is stored as given and
// expanded by the controller on the machine that installs; here it must lead
// to the archive as expanded. False, with the reason printed, for a relative
// path or one at which nothing exists.
bool ArchiveFound(const std::string& jar, const std::string& description, std::string& archive) {
  archive = jar.find('%') == std::string::npos ? jar : ConfigXmlHandler(description, Fallback::None).Expand(jar);
  if (!IsFullPath(archive)) {
    Print("cannot use relative path %s as hotfix jar file: give a full path, or one that begins with "
          "%%MODULE_PATH%% (the folder of patchwarden.exe and hotfix.xml)\n",
          jar.c_str());
    return false;
  }
  return Found(jar, archive);
}

// ---- hotfix.ini ------------------------------------------------------------

// One value of hotfix.ini, read as ReadIniString reads it.
struct IniValue {
  const char* section;
  const char* key;
  std::string text;
  bool readable = false;
  bool lost = false;  // the file holds characters there that the code page lacks
};

void ReadIniValue(const std::string& ini, IniValue& value) {
  value.readable = ReadIniString(ini, value.section, value.key, value.text);
  if (!value.readable) return;
  // A Unicode hotfix.ini gives the ANSI read "?" for what the code page lacks.
  std::wstring wideIni, section, key;
  if (!MultiByteToWide(CP_ACP, ini, wideIni) || !MultiByteToWide(CP_ACP, value.section, section) ||
      !MultiByteToWide(CP_ACP, value.key, key))
    return;
  constexpr DWORD kSize = 8192;
  std::wstring buffer(kSize, L'\0');
  const DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", buffer.data(), kSize, wideIni.c_str());
  buffer.resize(n < kSize ? n : kSize - 1);
  std::string ansi;
  value.lost = !HeldByCodePage(buffer, ansi);
}

// Decimal numbers separated by single dots: at least `least`, at most `most`
// of them, each at most `largest` (0: any).
bool IsDottedDecimal(const std::string& text, size_t least, size_t most, unsigned long long largest) {
  size_t numbers = 0;
  size_t at = 0;
  while (true) {
    size_t end = at;
    unsigned long long number = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      if (largest != 0 && number <= largest) number = number * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    if (end == at || (largest != 0 && number > largest)) return false;
    ++numbers;
    if (end == text.size()) break;
    if (text[end] != '.') return false;
    at = end + 1;
  }
  return numbers >= least && (most == 0 || numbers <= most);
}

// A product version that the detection reads whole: one to four dotted
// numbers, each within what it reads as a number.
bool IsReadableVersion(const std::string& text) { return IsDottedDecimal(text, 1, 4, 0x7FFFFFFF); }

// What Add takes from hotfix.ini, checked: false, with the reason printed,
// when a value cannot be used.
bool ReadHotFixIni(const std::string& ini, HotFixRecord& record) {
  IniValue id{"General", "ID", {}}, oid{"Product", "ProductOID", {}};
  IniValue verMin{"Product", "VerMin", {}}, verMax{"Product", "VerMax", {}};
  ReadIniValue(ini, id);
  if (!id.readable) {
    Print("cannot read hotfix id from hotfix.ini\n");
    return false;
  }
  ReadIniValue(ini, oid);
  if (!oid.readable) {
    Print("cannot read product OID from hotfix.ini\n");
    return false;
  }
  ReadIniValue(ini, verMin);
  if (!verMin.readable) Print("warning: cannot read minimal product version from hotfix.ini\n");
  ReadIniValue(ini, verMax);
  if (!verMax.readable) Print("warning: cannot read maximal product version from hotfix.ini\n");
  verMin.text = Trim(verMin.text, " ");
  verMax.text = Trim(verMax.text, " ");

  for (const IniValue* value : {&id, &oid, &verMin, &verMax}) {
    if (value->lost) {
      Print("cannot add hotfix: %s: %s=%s holds characters that the ANSI code page cannot hold\n", ini.c_str(),
            value->key, value->text.c_str());
      return false;
    }
  }
  if (!IsDottedDecimal(oid.text, 1, 0, 0)) {
    Print("cannot add hotfix: %s: ProductOID=%s is not an OID (decimal numbers separated by dots)\n", ini.c_str(),
          oid.text.c_str());
    return false;
  }
  for (const IniValue* value : {&verMin, &verMax}) {
    if (!value->text.empty() && !IsReadableVersion(value->text)) {
      Print("cannot add hotfix: %s: %s=%s is not a version of one to four numbers separated by dots\n", ini.c_str(),
            value->key, value->text.c_str());
      return false;
    }
  }
  VersionNumber minimum, maximum;
  if (!verMin.text.empty() && !verMax.text.empty() && ParseVersion(verMin.text, minimum) &&
      ParseVersion(verMax.text, maximum) && IsVersionGreater(minimum, maximum)) {
    Print("cannot add hotfix: %s: VerMin=%s is above VerMax=%s, so no product version is in the range\n",
          ini.c_str(), verMin.text.c_str(), verMax.text.c_str());
    return false;
  }
  record.Id = id.text;
  record.OID = oid.text;
  record.VerMin = verMin.text;
  record.VerMax = verMax.text;
  return true;
}

// ---- the new entry ---------------------------------------------------------

// The listed hotfixes, read with the description's lock held; a description
// not there yet is started first. False, with the reason printed, when the
// list cannot be read.
bool ReadListUnderLock(const FileLock& lock, const std::string& description, HotFixList& list) {
  if (lock.Held() && !StartDescription(description)) return false;
  if (!lock.Held() || !ConfigXmlHandler::ReadHotFixList(description, list, Fallback::None)) {
    Print("cannot read hotfix configuration from config.xml\n");
    return false;
  }
  return true;
}

// The new entry's Index: one more than the largest listed Index, so that a
// listed entry is never overwritten. False, with the reason printed, when
// the hotfix is listed already or no Index is left.
bool TakeNextIndex(const HotFixList& list, const std::string& ini, const std::string& description,
                   HotFixRecord& record) {
  for (const HotFixRecord& listed : list) {
    if (listed.Id == record.Id) {
      Print("cannot add hotfix: %s: ID=%s is already the id of the entry with Index %u in %s\n", ini.c_str(),
            record.Id.c_str(), listed.Index, description.c_str());
      return false;
    }
  }
  record.Index = 0;
  if (list.empty()) return true;
  if (list.back().Index == UINT32_MAX) {
    Print("cannot add hotfix: largest index %u is in use\n", list.back().Index);
    return false;
  }
  record.Index = list.back().Index + 1;
  return true;
}

// The list is read and the new entry listed under one hold of the
// description's lock, so that packers adding at the same time do not lose
// entries. Only the new entry is written, then listed: the listed entries
// keep their values as they stand in the file (they were read expanded), and
// a failed write leaves them listed.
bool ListNewHotfix(const std::string& description, const std::string& ini, HotFixRecord& record) {
  FileLock lock(description);
  HotFixList list;
  if (!ReadListUnderLock(lock, description, list) || !TakeNextIndex(list, ini, description, record)) return false;
  if (!CanBeWritten(description)) return false;
  if (!ConfigXmlHandler::AppendHotFix(description, record, Fallback::None)) {
    Print("cannot write hotfix configuration to config.xml\n");
    return false;
  }
  return true;
}

}  // namespace

uint32_t AddMode(const CmdLine& cmdLine) {
  const std::string description = NamedDescription(cmdLine);
  if (description.empty()) return Fail();
  SwitchValue jar, hotFixIni, hash;
  std::string archive;
  if (!Given(cmdLine, kJarSwitch, jar) || !ArchiveFound(jar.value, description, archive)) return Fail();
  if (!Given(cmdLine, kHotFixIniSwitch, hotFixIni) || !Found(hotFixIni.value, hotFixIni.value)) return Fail();
  std::string jarHash;
  if (!Given(cmdLine, kJarHashSwitch, hash) || !HashToStoreForJar(archive, hash.value, jarHash)) return Fail();

  // hotfix.ini is read and checked before the description is touched, so
  // that a refused hotfix leaves no trace in it (nor starts one).
  HotFixRecord record;
  if (!ReadHotFixIni(hotFixIni.value, record)) return Fail();
  record.Hash = jarHash;
  record.Reboot = cmdLine.GetSwitch(SwitchId::RebootToBeDefinedByInstall).present ? 1 : 0;
  record.FilePath = jar.value;
  return ListNewHotfix(description, hotFixIni.value, record) ? kExitOk : Fail();
}

uint32_t ConfigMode(const CmdLine& cmdLine) {
  const std::string description = NamedDescription(cmdLine);
  SwitchValue hash;
  if (description.empty() || !Given(cmdLine, kConfigIdSwitch, hash)) return Fail();
  FileLock lock(description);
  if (lock.Held() && !StartDescription(description)) return Fail();
  if (!CanBeWritten(description)) return Fail();
  if (!ConfigXmlHandler::WriteConfigVersion(kConfigVersion, description, Fallback::None)) {
    Print("cannot write config version to config.xml\n");
    return Fail();
  }
  if (!ConfigXmlHandler::WriteConfigId(hash.value, description, Fallback::None)) {
    Print("cannot write config id to config.xml\n");
    return Fail();
  }
  int32_t level = 0;
  SwitchValue debugLevel = cmdLine.GetSwitch(SwitchId::DebugLevel);
  if (debugLevel.present && !StringToInt(debugLevel.value, level)) level = 0;
  if (!ConfigXmlHandler::WriteDebugLevel(description, level, Fallback::None)) {
    Print("cannot set debug level to config: %d\n", level);
    return Fail();
  }
  return kExitOk;
}
