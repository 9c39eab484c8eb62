// Parses its own command line with CmdLine and prints the outcome after the
// usage text (if any): "mode=<name>" and one "<switch>=<value>" per present switch.
#include <cstdio>

#include "base/cmdline.h"

int main(int argc, char** argv) {
  CmdLine cmd(argc, argv);
  std::printf("mode=%s\n", ModeName(cmd.GetMode()));
  for (int i = 0; i < kSwitchCount; ++i) {
    SwitchValue sw = cmd.GetSwitch(static_cast<SwitchId>(i));
    if (sw.present) std::printf("%s=%s\n", SwitchName(sw.id), sw.value.c_str());
  }
  return static_cast<int>(cmd.GetMode());
}
