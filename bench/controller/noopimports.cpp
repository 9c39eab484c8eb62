// A second floor: does nothing either, but binds the same system libraries as
// patchwarden (advapi32, shell32, pdh, user32), so that the share of the
// step's time that is library start-up can be told from our own work.
#include <windows.h>
#include <shlobj.h>
#include <pdh.h>

int main(int argc, char**) {
  if (argc > 1000) {  // never true: the calls only make the loader bind the libraries
    char path[MAX_PATH];
    SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, path);
    CharLowerBuffA(path, 1);
    PDH_HQUERY query;
    PdhOpenQueryA(nullptr, 0, &query);
    HKEY key;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key);
  }
  return 0;
}
