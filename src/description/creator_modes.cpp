#include "description/creator_modes.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "description/config_xml_handler.h"
#include "base/exit_codes.h"
#include "description/jar_hash.h"
#include "description/sync_markup.h"
#include "base/utils.h"

namespace {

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
  const std::string refusal = ConfigXmlHandler::SaveRefusal(description);
  if (refusal.empty()) return true;
  Print("cannot write config.xml: %s\n", refusal.c_str());
  return false;
}

}  // namespace

uint32_t AddMode(const CmdLine& cmdLine) {
  SwitchValue configXml = cmdLine.GetSwitch(SwitchId::ConfigXml);
  if (!configXml.present) {
    Print("please specify fully qualified path to config.xml file via /ConfigXml:<path>\n");
    return Fail();
  }
  SwitchValue jar = cmdLine.GetSwitch(SwitchId::Jar);
  if (!jar.present) {
    Print("please specify fully qualified path to hotfix jar file via /Jar:<path>\n");
    return Fail();
  }
  if (!PathExists(jar.value)) {
    Print("cannot file file: %s\n", jar.value.c_str());
    return Fail();
  }
  SwitchValue hotFixIni = cmdLine.GetSwitch(SwitchId::HotFixIni);
  if (!hotFixIni.present) {
    Print("please specify fully qualified path to hotfix.ini file via /HotFixIni:<path>\n");
    return Fail();
  }
  if (!PathExists(hotFixIni.value)) {
    Print("cannot file file: %s\n", hotFixIni.value.c_str());
    return Fail();
  }
  SwitchValue hash = cmdLine.GetSwitch(SwitchId::Hash);
  // An entry with an empty Hash would make the whole description unreadable.
  if (!hash.present || hash.value.empty()) {
    Print("please specify hash of hotfix jar file via /Hash:<hash value>\n");
    return Fail();
  }
  std::string jarHash;
  if (!HashToStoreForJar(jar.value, hash.value, jarHash)) return Fail();
  int32_t reboot = cmdLine.GetSwitch(SwitchId::RebootToBeDefinedByInstall).present ? 1 : 0;

  // The list is read and the new entry listed under one hold of the description's
  // lock, so that packers adding at the same time do not lose entries.
  const std::string description = ConfigXmlHandler::LocateDescription(configXml.value);
  HotFixList list;
  if (description.empty()) {
    Print("cannot read hotfix configuration from config.xml\n");
    return Fail();
  }
  FileLock lock(description);
  if (!lock.Held() || !ConfigXmlHandler::ReadHotFixList(description, list)) {
    Print("cannot read hotfix configuration from config.xml\n");
    return Fail();
  }
  // One more than the largest listed Index: a listed entry is never overwritten.
  uint32_t index = 0;
  if (!list.empty()) {
    if (list.back().Index == UINT32_MAX) {
      Print("cannot add hotfix: largest index %u is in use\n", list.back().Index);
      return Fail();
    }
    index = list.back().Index + 1;
  }

  HotFixRecord record;
  record.Index = index;
  if (!ReadIniString(hotFixIni.value, "General", "ID", record.Id)) {
    Print("cannot read hotfix id from hotfix.ini\n");
    return Fail();
  }
  if (!ReadIniString(hotFixIni.value, "Product", "ProductOID", record.OID)) {
    Print("cannot read product OID from hotfix.ini\n");
    return Fail();
  }
  if (!ReadIniString(hotFixIni.value, "Product", "VerMin", record.VerMin))
    Print("warning: cannot read minimal product version from hotfix.ini\n");
  if (!ReadIniString(hotFixIni.value, "Product", "VerMax", record.VerMax))
    Print("warning: cannot read maximal product version from hotfix.ini\n");
  record.VerMin = Trim(record.VerMin, " ");
  record.VerMax = Trim(record.VerMax, " ");
  record.Hash = jarHash;
  record.Reboot = reboot;
  record.FilePath = jar.value;

  if (!CanBeWritten(description)) return Fail();
  // Only the new entry is written, then listed: the listed entries keep
  // their values as they stand in the file (they were read expanded), and a
  // failed write leaves them listed.
  if (!ConfigXmlHandler::AppendHotFix(description, record)) {
    Print("cannot write hotfix configuration to config.xml\n");
    return Fail();
  }
  return kExitOk;
}

uint32_t ConfigMode(const CmdLine& cmdLine) {
  SwitchValue configXml = cmdLine.GetSwitch(SwitchId::ConfigXml);
  if (!configXml.present) {
    Print("please specify fully qualified path to config.xml file via /ConfigXml:<path>\n");
    return Fail();
  }
  SwitchValue hash = cmdLine.GetSwitch(SwitchId::Hash);
  // An empty id would make every controller run refuse the description.
  if (!hash.present || hash.value.empty()) {
    Print("please specify config id via /Hash:<hash value>\n");
    return Fail();
  }
  if (!CanBeWritten(configXml.value)) return Fail();
  if (!ConfigXmlHandler::WriteConfigVersion(kConfigVersion, configXml.value)) {
    Print("cannot write config version to config.xml\n");
    return Fail();
  }
  if (!ConfigXmlHandler::WriteConfigId(hash.value, configXml.value)) {
    Print("cannot write config id to config.xml\n");
    return Fail();
  }
  int32_t level = 0;
  SwitchValue debugLevel = cmdLine.GetSwitch(SwitchId::DebugLevel);
  if (debugLevel.present && !StringToInt(debugLevel.value, level)) level = 0;
  if (!ConfigXmlHandler::WriteDebugLevel(configXml.value, level)) {
    Print("cannot set debug level to config: %d\n", level);
    return Fail();
  }
  return kExitOk;
}
