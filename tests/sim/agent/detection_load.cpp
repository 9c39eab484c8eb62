// Hotfix detection in a loop, through the product's agent link, for the tests
// and the benchmark that run several of these at once against one agent:
//   agent_detection_load.exe <count> <product oid> <hotfix id> <version min> <version max>
// Expects the hotfix installed and the product's version inside the range.
// Prints "correct <n> of <count> in <ms> ms"; exit 0 when every answer was.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "agentlink/detection.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: agent_detection_load <count> <product oid> <hotfix id> <version min> <version max>\n");
    return 1;
  }
  int count = atoi(argv[1]);
  HotFixRecord hotfix;
  hotfix.Index = 1;
  hotfix.OID = argv[2];
  hotfix.Id = argv[3];
  hotfix.VerMin = argv[4];
  hotfix.VerMax = argv[5];
  int correct = 0;
  DWORD start = GetTickCount();
  for (int i = 0; i < count; ++i) {
    bool installed = false, notApplicable = true;
    bool answered = IsHotFixInstalled(hotfix, installed) && IsHotFixNotApplicable(notApplicable, hotfix);
    if (answered && installed && !notApplicable) ++correct;
  }
  printf("correct %d of %d in %lu ms\n", correct, count, GetTickCount() - start);
  return correct == count ? 0 : 2;
}
