// Cost of one locked read of a description value against the floor of
// opening, reading and parsing the same file once, for descriptions of 10,
// 100 and 400 entries; the cost of reading a whole hotfix list of 20 to
// 1000 entries against that floor; and the cost of one Add to a description
// of 12,500 to 100,000 entries against that floor, whose ratio must not grow
// by more than 1.3x from one size to the next (twice the entries).
#include <windows.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "description/config_xml_handler.h"
#include "description/creator_modes.h"
#include "description/install_config.h"
#include "description/sync_markup.h"
#include "support/figures.h"

namespace {

// Names and bodies grow in the same loop, so the content list and the elements below it match.
// With entries = 2 the list reads "HF0, HF1" and the elements HF0 and HF1 follow. The size of the
// file grows about linearly with the count.
std::string MakeDescription(int entries) {
  std::string names, body;
  for (int i = 0; i < entries; ++i) {
    std::string n = std::to_string(i);
    if (i) names += ", ";
    names += "HF" + n;
    body += "<HF" + n + ">\r\n<Index>" + n + "</Index>\r\n<Id>KB-" + n + "</Id>\r\n<Hash>0123456789abcdef" + n +
            "</Hash>\r\n<OID>1.3.6.1.4.1.7193.11.1.15</OID>\r\n<VerMin>8.0.0.0</VerMin>\r\n<VerMax>8.3.120.0</VerMax>"
            "\r\n<Reboot>0</Reboot>\r\n<FilePath>%MODULE_PATH%\\hotfix" + n + ".jar</FilePath>\r\n</HF" + n + ">\r\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content>" + names +
         "</content>\r\n<Version>8.3.120</Version>\r\n<Id>bench</Id>\r\n</hotfix>\r\n<config>\r\n<variables>\r\n"
         "<BASE>%TEMP%</BASE>\r\n</variables>\r\n</config>\r\n" + body + "</setup>\r\n";
}

// Replaces a file already there, and succeeds only when the whole text was written, so that a
// truncated description is not measured.
bool WriteText(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  return ok;
}

// The floor: the file opened, read and parsed once by the XML library itself.
bool OpenReadParse(const std::string& path) {
  // The document is local, so the floor also includes freeing the parsed tree.
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_file(path.c_str()));
}

}  // namespace

int main() {
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "bench_description_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);

  printf("locked GetValue against open + read + parse of the same file\n");
  printf("(median and best of the interleaved rounds; under Wine every wait, release, open and close is a\n"
         " wineserver round trip, whose cost rises with the load of the machine)\n");
  printf("%8s %10s %12s %14s %8s %12s %14s %8s\n", "entries", "bytes", "floor [us]", "GetValue [us]", "ratio",
         "best floor", "best GetValue", "ratio");
  bool allWithin = true;
  int status = 0;
  std::string path400;
  for (int entries : {10, 100, 400}) {
    std::string path = folder + "\\config" + std::to_string(entries) + ".xml";
    std::string text = MakeDescription(entries);
    if (!WriteText(path, text)) {
      printf("cannot write %s\n", path.c_str());
      return 1;
    }
    if (entries == 400) path400 = path;
    CInstallConfig config;
    if (config.Open(path) != 0) {
      printf("cannot open %s\n", path.c_str());
      return 1;
    }
    const std::string element = "/setup/HF" + std::to_string(entries - 1) + "/FilePath";
    const int rounds = entries >= 400 ? 200 : 600;
    std::vector<double> floor, access;
    for (int i = 0; i < 20; ++i) {  // warm-up
      OpenReadParse(path);
      config.GetValue(element, true);
    }
    for (int i = 0; i < rounds; ++i) {
      // interleaved, so that both see the same state of the machine
      double t0 = Seconds();
      bool parsed = OpenReadParse(path);
      double t1 = Seconds();
      std::string value = config.GetValue(element, true);
      double t2 = Seconds();
      if (!parsed || value.empty()) {
        printf("read failed\n");
        return 1;
      }
      floor.push_back(t1 - t0);
      access.push_back(t2 - t1);
    }
    double f = Median(floor), a = Median(access);
    double bestF = *std::min_element(floor.begin(), floor.end());
    double bestA = *std::min_element(access.begin(), access.end());
    double ratio = a / f;
    if (ratio > 1.5) allWithin = false;
    printf("%8d %10zu %12.1f %14.1f %8.2f %12.1f %14.1f %8.2f\n", entries, text.size(), f * 1e6, a * 1e6, ratio,
           bestF * 1e6, bestA * 1e6, bestA / bestF);
  }

  // The lock alone: one wait and one release of a description's mutex.
  {
    unique_handle mutex = CSyncMarkupSTL::CreateLockMutex(path400);
    std::vector<double> lock;
    for (int i = 0; i < 400; ++i) {
      double t0 = Seconds();
      if (!CSyncMarkupSTL::AcquireMutex(mutex.get())) return 1;
      ReleaseMutex(mutex.get());
      lock.push_back(Seconds() - t0);
    }
    printf("\nlock alone (wait + release): %.1f us\n", Median(lock) * 1e6);
  }

  // ReadHotFixList: the whole list against one load of the same file (open,
  // read and parse), in interleaved rounds.
  {
    printf("\nReadHotFixList against one load of the same file (interleaved rounds)\n");
    printf("%8s %7s %12s %14s %10s %12s %14s %10s\n", "entries", "rounds", "load [ms]", "list [ms]",
           "ratio", "best load", "best list", "ratio");
    for (int entries : {20, 100, 400, 1000}) {
      std::string path = folder + "\\list" + std::to_string(entries) + ".xml";
      if (!WriteText(path, MakeDescription(entries))) {
        printf("cannot write %s\n", path.c_str());
        return 1;
      }
      const int rounds = entries >= 400 ? 5 : 21;
      std::vector<double> load, list;
      for (int i = 0; i <= rounds; ++i) {
        double t0 = Seconds();
        bool parsed = OpenReadParse(path);
        double t1 = Seconds();
        HotFixList hotfixes;
        bool ok = ConfigXmlHandler::ReadHotFixList(path, hotfixes);
        double t2 = Seconds();
        if (!parsed || !ok || hotfixes.size() != static_cast<size_t>(entries)) {
          printf("ReadHotFixList failed at %d entries\n", entries);
          return 1;
        }
        if (i == 0) continue;  // warm-up
        load.push_back(t1 - t0);
        list.push_back(t2 - t1);
      }
      DeleteFileA(path.c_str());
      double f = Median(load), l = Median(list);
      double bestF = *std::min_element(load.begin(), load.end());
      double bestL = *std::min_element(list.begin(), list.end());
      printf("%8d %7d %12.2f %14.2f %10.2f %12.2f %14.2f %10.2f\n", entries, rounds, f * 1e3, l * 1e3,
             l / f, bestF * 1e3, bestL * 1e3, bestL / bestF);
    }
  }

  // Add: one entry appended to a description of many, against one load of
  // the same file, in interleaved rounds (each Add lists one more entry).
  bool addLinear = true;
  {
    printf("\nAdd against one load of the same file (interleaved rounds)\n");
    printf("%8s %7s %12s %14s %10s %12s %14s %10s %10s\n", "entries", "rounds", "load [ms]", "Add [ms]", "ratio",
           "best load", "best Add", "ratio", "growth");
    const std::string jar = folder + "\\hotfix.jar";
    const std::string ini = folder + "\\hotfix.ini";
    if (!WriteText(jar, "jar")) return 1;
    double previous = 0;
    for (int entries : {12500, 25000, 50000, 100000}) {
      std::string path = folder + "\\add" + std::to_string(entries) + ".xml";
      if (!WriteText(path, MakeDescription(entries))) {
        printf("cannot write %s\n", path.c_str());
        return 1;
      }
      const int rounds = entries >= 50000 ? 3 : 5;
      std::vector<double> load, add;
      for (int i = 0; i <= rounds; ++i) {
        // every round adds a hotfix of its own
        if (!WriteText(ini, "[General]\r\nID=KB-NEW-" + std::to_string(i) +
                                "\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.11.1.15\r\nVerMin=8.0\r\nVerMax=8.3\r\n"))
          return 1;
        const std::string configXml = "/ConfigXml:" + path, jarSwitch = "/Jar:" + jar, iniSwitch = "/HotFixIni:" + ini;
        const char* argv[] = {"bench_description", "Add", configXml.c_str(), jarSwitch.c_str(), iniSwitch.c_str(),
                              "/Hash:0123456789abcdef"};
        const CmdLine cmdLine(6, argv);
        double t0 = Seconds();
        bool parsed = OpenReadParse(path);
        double t1 = Seconds();
        uint32_t exitCode = AddMode(cmdLine);
        double t2 = Seconds();
        if (!parsed || exitCode != 0) {
          printf("Add failed at %d entries\n", entries);
          return 1;
        }
        if (i == 0) continue;  // warm-up
        load.push_back(t1 - t0);
        add.push_back(t2 - t1);
      }
      DeleteFileA(path.c_str());
      double f = Median(load), a = Median(add);
      double bestF = *std::min_element(load.begin(), load.end());
      double bestA = *std::min_element(add.begin(), add.end());
      const double ratio = a / f;
      char growth[16] = "-";
      if (previous > 0) {
        snprintf(growth, sizeof growth, "%.2f", ratio / previous);
        if (ratio / previous > 1.3) addLinear = false;
      }
      previous = ratio;
      printf("%8d %7d %12.2f %14.2f %10.2f %12.2f %14.2f %10.2f %10s\n", entries, rounds, f * 1e3, a * 1e3, ratio,
             bestF * 1e3, bestA * 1e3, bestA / bestF, growth);
    }
    DeleteFileA(jar.c_str());
    DeleteFileA(ini.c_str());
  }
  printf("\ntarget: a single value access within 1.5x its floor at every size (medians): %s\n",
         allWithin ? "met" : "NOT met");
  printf("target: the ratio of Add to its floor grows by at most 1.3x per doubling of the entries (medians): %s\n",
         addLinear ? "met" : "NOT met");

  for (int entries : {10, 100, 400}) DeleteFileA((folder + "\\config" + std::to_string(entries) + ".xml").c_str());
  RemoveDirectoryA(folder.c_str());
  return status;
}
