#include "description/config_xml_handler.h"

#include <algorithm>
#include <unordered_set>

#include "base/system_text.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

const char kContentPath[] = "/setup/hotfix/content";
const char kVersionPath[] = "/setup/hotfix/Version";
const char kIdPath[] = "/setup/hotfix/Id";
const char kDebugLevelPath[] = "/setup/hotfix/DebugLevel";

bool Exists(const std::string& path) { return !path.empty() && PathExists(path); }

// The fields of an entry, in the order in which they are read and checked.
const std::vector<const char*> kEntryFields = {"Index", "Id", "Hash", "OID", "VerMin", "VerMax", "Reboot", "FilePath"};
// The enumerators are positions in kEntryFields and so in the vector that ReadFieldsOf fills. A
// field added to one must be added at the same place in the other, or values end up in the wrong
// members.
enum EntryField { kIndex, kId, kHash, kOid, kVerMin, kVerMax, kReboot, kFilePath };

// A "%d" field: leading white space and a sign allowed, at least one digit,
// what follows the digits ignored. False for a number that 32 bits do not
// hold (the system's "%d" would give 2147483647 or -2147483648 for it).
enum class Number { kRead, kNone, kOutOfRange };
Number ReadNumber(const std::string& text, int32_t& value) {
  value = 0;
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return Number::kNone;
  long long number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + (text[at] - '0');
    if (number > 2147483648LL) return Number::kOutOfRange;
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) return Number::kOutOfRange;
  value = static_cast<int32_t>(number);
  return Number::kRead;
}

// A number field of an entry; false, with the reason in the trace log, when
// it is not one.
bool ReadEntryNumber(const std::string& name, const char* field, const std::string& text, int32_t& value) {
  switch (ReadNumber(text, value)) {
    case Number::kRead: return true;
    case Number::kNone: LogMessage("bad hotfix entry %s: its %s is not a number", name.c_str(), field); break;
    case Number::kOutOfRange:
      LogMessage("bad hotfix entry %s: its %s %s is out of the range of 32-bit numbers", name.c_str(), field,
                 text.c_str());
      break;
  }
  return false;
}

// A text field of an entry that must not be empty; false, with the reason in
// the trace log, when it is.
bool HasText(const std::string& name, const char* field, const std::string& text) {
  if (!text.empty()) return true;
  LogMessage("bad hotfix entry %s: its %s is empty", name.c_str(), field);
  return false;
}

// One hotfix entry from the document as loaded: false at the first failed
// read or check.
bool ReadRecord(CInstallConfig& document, const CInstallConfig::ChildIndex& entries, const std::string& name,
                HotFixRecord& record) {
  std::vector<std::string> values;
  if (!document.ReadFieldsOf(entries, "/setup", name, kEntryFields, values)) return false;
  int32_t number = 0;
  if (!ReadEntryNumber(name, "Index", values[kIndex], number)) return false;
  record.Index = static_cast<uint32_t>(number);
  record.Id = std::move(values[kId]);
  record.Hash = std::move(values[kHash]);
  if (!HasText(name, "Id", record.Id) || !HasText(name, "Hash", record.Hash)) return false;
  record.OID = std::move(values[kOid]);
  record.VerMin = std::move(values[kVerMin]);
  record.VerMax = std::move(values[kVerMax]);
  if (!ReadEntryNumber(name, "Reboot", values[kReboot], number)) return false;
  record.Reboot = number;
  record.FilePath = std::move(values[kFilePath]);
  return HasText(name, "FilePath", record.FilePath);
}

// FilePath with `filePath`'s way of storing "%"; the other values literally.
bool WriteRecord(ConfigXmlHandler& handler, const HotFixRecord& record, std::string& name,
                 CInstallConfig::Percent filePath = CInstallConfig::Percent::Doubled) {
  const std::string index = IntToString(static_cast<int32_t>(record.Index));
  name = "HF" + index;
  const std::string base = "/setup/" + name;
  return handler.SetValue(base + "/Index", index) && handler.SetValue(base + "/Id", record.Id) &&
         handler.SetValue(base + "/Hash", record.Hash) && handler.SetValue(base + "/OID", record.OID) &&
         handler.SetValue(base + "/VerMin", record.VerMin) && handler.SetValue(base + "/VerMax", record.VerMax) &&
         handler.SetValue(base + "/Reboot", IntToString(record.Reboot)) &&
         handler.SetValue(base + "/FilePath", record.FilePath, filePath);
}

// A value that is there and not empty, from the handler's one load.
std::optional<std::string> LoadedNonEmpty(ConfigXmlHandler& handler, const char* elementPath) {
  std::string text;
  if (handler.GetLoadedValue(elementPath, text) && !text.empty()) return text;
  return std::nullopt;
}

// The value into `text` (empty when there is none); whether there is one.
bool TakeValue(const std::optional<std::string>& value, std::string& text) {
  text = value.value_or(std::string());
  return value.has_value();
}

bool WriteOne(const char* elementPath, const std::string& text, const std::string& descriptionPath,
              ConfigXmlHandler::Fallback fallback) {
  ConfigXmlHandler handler(descriptionPath, fallback);
  if (!handler.HasDocument()) return false;
  return handler.SetValue(elementPath, text);
}

}  // namespace

std::string ConfigXmlHandler::DefaultDescriptionPath() {
  const std::string module = ExecutablePath(CutPath::Kept);
  if (module.empty()) return std::string();
  // Drive and folder of the executable, file name and extension replaced.
  const size_t slash = module.rfind('\\');
  std::string folder = slash != std::string::npos ? module.substr(0, slash + 1) : std::string();
  if (folder.empty() && module.size() >= 2 && module[1] == ':') folder = module.substr(0, 2);
  return folder + "hotfix.xml";
}

std::string ConfigXmlHandler::LocateDescription(const std::string& path, Fallback fallback) {
  std::string located = Unquote(path);
  if (!Exists(located)) located.clear();
  if (located.empty() && fallback == Fallback::DefaultFile) {
    located = DefaultDescriptionPath();
    if (!Exists(located)) located.clear();
  }
  return located;
}

ConfigXmlHandler::ConfigXmlHandler(const std::string& path, Fallback fallback)
    : path_(LocateDescription(path, fallback)) {
  auto document = std::make_unique<CInstallConfig>();
  if (document->Open(path_) == 0) document_ = std::move(document);
}

ConfigXmlHandler::~ConfigXmlHandler() {
  document_.reset();
  path_.clear();
}

bool ConfigXmlHandler::GetValue(const std::string& elementPath, std::string& value) {
  value.clear();
  if (!document_) return false;
  return document_->ReadValue(elementPath, true, value);
}

bool ConfigXmlHandler::GetLoadedValue(const std::string& elementPath, std::string& value) {
  value.clear();
  if (!document_) return false;
  return document_->ReadValue(elementPath, false, value);
}

bool ConfigXmlHandler::SetValue(const std::string& elementPath, const std::string& value,
                                CInstallConfig::Percent percent) {
  if (!document_) return false;
  return document_->SetValue(value, elementPath, percent);
}

std::string ConfigXmlHandler::Expand(const std::string& text) {
  if (document_) return document_->ExpandValue(text);
  CInstallConfig none;
  return none.ExpandValue(text);
}

bool ConfigXmlHandler::ReadHotFixList(const std::string& descriptionPath, HotFixList& list, Fallback fallback) {
  list.clear();
  // The open loads the file under its lock; every entry is read from that one
  // load, so that the list is one version of the file.
  ConfigXmlHandler handler(descriptionPath, fallback);
  if (!handler.document_) return false;
  CInstallConfig& document = *handler.document_;
  std::string content;
  if (!document.ReadValue(kContentPath, false, content)) return false;
  if (content.empty()) return true;
  std::vector<std::string> names;
  SplitString(content, ",", " ", true, false, names);
  const CInstallConfig::ChildIndex entries = document.IndexChildren("/setup");
  for (const std::string& name : names) {
    HotFixRecord record;
    if (!ReadRecord(document, entries, name, record)) {
      list.clear();
      return false;
    }
    list.push_back(std::move(record));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const HotFixRecord& a, const HotFixRecord& b) { return a.Index < b.Index; });
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].Index == list[i - 1].Index) {
      LogMessage("bad hotfix entries: two of them have the Index %u", list[i].Index);
      list.clear();
      return false;
    }
  }
  return true;
}

bool ConfigXmlHandler::WriteHotFixList(const std::string& descriptionPath, const HotFixList& list) {
  // Elements of entries that are not in the list stay in the file; they merely drop out of
  // content. Without a document the first write fails, or the last one when the list is empty.
  ConfigXmlHandler handler(descriptionPath);
  std::vector<std::string> names;
  for (const HotFixRecord& record : list) {
    std::string name;
    if (!WriteRecord(handler, record, name)) {
      // No entry stays listed, the half-written one included.
      handler.SetValue(kContentPath, "");
      return false;
    }
    names.push_back(name);
  }
  return handler.SetValue(kContentPath, JoinStrings(names, ",", " "));
}

bool ConfigXmlHandler::AppendHotFix(const std::string& descriptionPath, const HotFixRecord& record,
                                    Fallback fallback) {
  ConfigXmlHandler handler(descriptionPath, fallback);
  std::string content;
  if (!handler.GetValue(kContentPath, content)) return false;
  // The listed names in their order, each once.
  std::vector<std::string> listed, names;
  SplitString(content, ",", " ", true, true, listed);
  std::unordered_set<std::string> seen;
  seen.reserve(listed.size() + 1);
  names.reserve(listed.size() + 1);
  for (std::string& name : listed) {
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  // Beyond it the Index would be written as a negative number.
  if (record.Index > INT32_MAX) {
    LogMessage("cannot add a hotfix entry with the Index %u: above 2147483647", record.Index);
    return false;
  }
  const std::string name = "HF" + IntToString(static_cast<int32_t>(record.Index));
  if (seen.count(name) != 0) return false;
  std::string written;
  if (!WriteRecord(handler, record, written, CInstallConfig::Percent::AsGiven)) return false;
  names.push_back(written);
  return handler.SetValue(kContentPath, JoinStrings(names, ",", " "));
}

std::string ConfigXmlHandler::SaveRefusal(const std::string& descriptionPath, Fallback fallback) {
  ConfigXmlHandler handler(descriptionPath, fallback);
  return handler.document_ ? handler.document_->SaveRefusal() : std::string();
}

ConfigXmlHandler::Identity ConfigXmlHandler::ReadConfigIdentity(const std::string& descriptionPath) {
  ConfigXmlHandler handler(descriptionPath);
  return {LoadedNonEmpty(handler, kVersionPath), LoadedNonEmpty(handler, kIdPath)};
}

bool ConfigXmlHandler::ReadConfigVersion(std::string& version, const std::string& descriptionPath) {
  return TakeValue(ReadConfigIdentity(descriptionPath).version, version);
}

bool ConfigXmlHandler::ReadConfigId(std::string& id, const std::string& descriptionPath) {
  return TakeValue(ReadConfigIdentity(descriptionPath).id, id);
}

bool ConfigXmlHandler::WriteConfigVersion(const std::string& version, const std::string& descriptionPath,
                                          Fallback fallback) {
  return WriteOne(kVersionPath, version, descriptionPath, fallback);
}

bool ConfigXmlHandler::WriteConfigId(const std::string& id, const std::string& descriptionPath, Fallback fallback) {
  return WriteOne(kIdPath, id, descriptionPath, fallback);
}

bool ConfigXmlHandler::WriteDebugLevel(const std::string& descriptionPath, int32_t level, Fallback fallback) {
  return WriteOne(kDebugLevelPath, IntToString(level), descriptionPath, fallback);
}
