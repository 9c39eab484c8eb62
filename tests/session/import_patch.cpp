/*
 * Redirects calls that this program makes through its import table, and uses that to make registry
 * changes fail from a chosen one on. The patch object finds the slot of a function, swaps the
 * pointer and puts the old one back when destroyed. The cut object holds two such patches, whose
 * replacements share the globals below to count changes and to reach the real functions.
 */
#include "import_patch.h"

#include <cstring>

namespace sessiontest {

namespace {

void** FindImportSlot(const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       desc->Name != 0; ++desc) {
    if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), dll) != 0) continue;
    // Without this table the names are gone, since the loader has overwritten the other one with
    // addresses.
    if (desc->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    // Both tables run in parallel: entry i of names describes the function whose address is in
    // slot i.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

bool Store(void** slot, void* value) {
  DWORD old = 0;
  // The page of the import table may be read-only, so it is opened for the write and then given
  // its former protection back.
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) return false;
  *slot = value;
  VirtualProtect(slot, sizeof(void*), old, &old);
  return true;
}

// One cut at a time: the replacements below need a place to find it.
int g_cutAt = -1;
volatile LONG g_changes = 0;
void* g_realSet = nullptr;
void* g_realDelete = nullptr;

// InterlockedIncrement returns the new count, so one less is the index of this change: with a cut
// at 2, changes 0 and 1 pass and 2 is refused. While g_cutAt is negative nothing is counted.
bool Refused() { return g_cutAt >= 0 && InterlockedIncrement(&g_changes) - 1 >= g_cutAt; }

LONG WINAPI CutSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                        DWORD size) {
  if (Refused()) return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegSetValueExA)>(g_realSet)(key, name, reserved, type, data,
                                                                size);
}

LONG WINAPI CutDeleteValue(HKEY key, LPCSTR name) {
  if (Refused()) return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegDeleteValueA)>(g_realDelete)(key, name);
}

}  // namespace

ImportPatch::ImportPatch(const char* dll, const char* function, void* replacement) {
  void** slot = FindImportSlot(dll, function);
  if (slot == nullptr) return;
  original_ = *slot;
  // slot_ is set after a successful swap, so the destructor restores nothing that was not
  // replaced.
  if (Store(slot, replacement)) slot_ = slot;
}

ImportPatch::~ImportPatch() {
  if (slot_) Store(slot_, original_);
}

StoreCut::StoreCut(int cutAt)
    : cutAt_(cutAt),
      set_("advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(&CutSetValue)),
      delete_("advapi32.dll", "RegDeleteValueA", reinterpret_cast<void*>(&CutDeleteValue)) {
  g_cutAt = cutAt;
  g_changes = 0;
  g_realSet = set_.Original();
  g_realDelete = delete_.Original();
}

// This body runs before the patches are destroyed, so calls in between pass through to the real
// functions.
StoreCut::~StoreCut() { g_cutAt = -1; }

int StoreCut::Changes() const { return static_cast<int>(g_changes); }

}  // namespace sessiontest
