// A small program for the description tests, run as a separate process:
//   description_helper <mode> <switches>          Add or Config through their handlers
//   description_helper --after <event> <mode> ...  the same, once the named event is set
//   description_helper --get <file> <path>         prints the locked value (file "" = default)
//   description_helper --write <file> <count> <size>  writes <count> values of <size> bytes
//   description_helper --hold <file>               takes the file's lock and ends holding it
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "description/config_xml_handler.h"
#include "description/creator_modes.h"
#include "base/handles.h"
#include "description/sync_markup.h"

namespace {

int RunCreator(int argc, const char* const* argv) {
  CmdLine cmdLine(argc, argv);
  switch (cmdLine.GetMode()) {
    case Mode::Add:
      return AddMode(cmdLine);
    case Mode::Config:
      return ConfigMode(cmdLine);
    default:
      return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "--after" && argc > 2) {
    unique_handle event(OpenEventA(SYNCHRONIZE, FALSE, argv[2]));
    if (!event || WaitForSingleObject(event.get(), 30000) != WAIT_OBJECT_0) return 3;
    std::vector<const char*> rest{argv[0]};
    for (int i = 3; i < argc; ++i) rest.push_back(argv[i]);
    return RunCreator(static_cast<int>(rest.size()), rest.data());
  }
  if (command == "--get" && argc == 4) {
    ConfigXmlHandler handler(argv[2]);
    std::string value;
    if (!handler.GetValue(argv[3], value)) return 4;
    printf("%s", value.c_str());
    return 0;
  }
  if (command == "--write" && argc == 5) {
    CInstallConfig config;
    if (config.Open(argv[2]) != 0) return 5;
    int count = atoi(argv[3]);
    size_t size = static_cast<size_t>(atoi(argv[4]));
    for (int i = 0; i < count; ++i) {
      std::string value = "v" + std::to_string(i) + ":";
      value.resize(size, static_cast<char>('a' + i % 26));
      if (!config.SetValue(value, "/setup/hotfix/Payload")) return 6;
    }
    return 0;
  }
  if (command == "--hold" && argc == 3) {
    FileLock lock(argv[2]);
    if (!lock.Held()) return 7;
    ExitProcess(0);  // ends still holding the lock: the mutex is abandoned
  }
  return RunCreator(argc, argv);
}
