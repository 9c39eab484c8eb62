// A second floor: does nothing either, but imports the same system libraries
// as patchwarden (advapi32 beside kernel32 and msvcrt), so that the share of
// the step's time that is library start-up can be told from our own work.
#include <windows.h>

int main(int argc, char**) {
  if (argc > 1000) {  // never true: the call only makes the loader bind the library
    HKEY key;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key);
  }
  return 0;
}
