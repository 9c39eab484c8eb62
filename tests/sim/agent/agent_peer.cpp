// A module in a process of its own for the bus tests:
//   agent_peer.exe <oid>   (the agent's pipe comes from KAVO_PIPE)
// It answers by message id:
//   0x1001 echo: response "echo:<data> from:<sender oid>", status 0x04000000
//   0x1002 hang: never answers in time (sleeps 30 s)
//   0x1003 status: answers with the 32-bit status in the data
//   0x1004 quit: stops its pump and exits 0
//   0x1005 die: the process exits with code 3 in the middle of the message
//   0x1006 count: counts the message
//   0x1007 tell: response is the count as decimal text
//   other: 0x8400000F (not handled)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kavo32.h"
#include "zortapi.h"

namespace {
long g_count = 0;

DWORD WINAPI Proc(void* pump, HANDLE msg, void*) {
  DWORD id = KAVOGetMessageID(msg);
  const char* data = static_cast<const char*>(KAVOGetMessageDataBuffer(msg));
  LONG size = KAVOGetMessageDataSize(msg);
  std::string d(data, size > 0 ? static_cast<size_t>(size) : 0);
  switch (id) {
    case 0x1001: {
      HANDLE oid = nullptr;
      PlxCreatePolicyOID(nullptr, &oid);
      char sender[256] = "?";
      if (!(KAVOGetSender(msg, oid) & 0xC0000000)) PlxGetOID(oid, sender, sizeof sender);
      PlxClose(oid);
      std::string r = "echo:" + d + " from:" + sender;
      KAVOSetResponseData(msg, r.data(), static_cast<DWORD>(r.size()));
      return 0x04000000;
    }
    case 0x1002:
      Sleep(30000);
      return 0x04000000;
    case 0x1003: {
      DWORD s = 0;
      if (d.size() == 4) memcpy(&s, d.data(), 4);
      return s;
    }
    case 0x1004:
      KAVOStopMessagePump(pump);
      return 0x04000000;
    case 0x1005:
      ExitProcess(3);
    case 0x1006:
      ++g_count;
      return 0x04000000;
    case 0x1007: {
      std::string r = std::to_string(g_count);
      KAVOSetResponseData(msg, r.data(), static_cast<DWORD>(r.size()));
      return 0x04000000;
    }
    default:
      return 0x8400000F;
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: agent_peer <oid>\n");
    return 1;
  }
  HANDLE oid = nullptr, module = nullptr, pump = nullptr;
  if (PlxCreatePolicyOID(argv[1], &oid) != 0) return 1;
  KAVOInitialize(256, 0);
  DWORD s = KAVORegisterModule(&module, oid);
  if (s & 0xC0000000) {
    fprintf(stderr, "register failed: %08lx\n", s);
    return 2;
  }
  s = KAVOInitMessagePump(module, &pump);
  if (s & 0xC0000000) {
    fprintf(stderr, "pump failed: %08lx\n", s);
    return 2;
  }
  s = KAVORunMessagePump(pump, Proc, nullptr);
  printf("pump returned %08lx\n", s);
  KAVOUnregisterModule(module);
  KAVOUninitialize();
  PlxClose(oid);
  return s == 0x04000000 ? 0 : 4;
}
