// Opening the stored session, or creating a new one, under the session mutex.
#include <windows.h>

#include <string>

#include "config_xml_handler.h"
#include "handles.h"
#include "session.h"
#include "tracelog.h"
#include "utils.h"

namespace {

constexpr char kNotAvailable[] = "n/a";

}  // namespace

Session::Session() { isOpen = OpenSession(); }

Session::Session(NoOpen) {}

Session::~Session() = default;

bool Session::OpenSession() {
  Log scope("Session::OpenSession", 5);

  unique_handle mutex(CreateMutexA(nullptr, FALSE, kSessionMutexName));
  if (!mutex) {
    LogMessage("CreateMutex failed: %d", static_cast<int>(GetLastError()));
    return false;
  }
  // 0 ms: a second controller does not wait. A mutex abandoned by a controller
  // that died counts as acquired.
  const DWORD wait = WaitForSingleObject(mutex.get(), 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    LogMessage("cannot acquire mutex: %d", static_cast<int>(wait));
    if (!CloseHandle(mutex.release()))
      LogMessage("CloseHandle failed: %d", static_cast<int>(GetLastError()));
    return false;
  }

  bool result = false;
  // Runs while the mutex is held; every exit leads to the release below.
  [&] {
    // Stored identity of the session handler; each read on its own.
    uint32_t storedId = 0;
    int32_t storedDate = 0;
    int32_t storedTime = 0;
    std::string storedHandler;
    const bool idRead = ReadRegDword(kSessionKeyPath, "id", storedId);
    if (!idRead) LogMessage("cannot get session id");
    const bool dateRead = ReadRegDword(kSessionKeyPath, "date", storedDate);
    if (!dateRead) LogMessage("cannot get session date");
    const bool timeRead = ReadRegDword(kSessionKeyPath, "time", storedTime);
    if (!timeRead) LogMessage("cannot get session time");
    const bool handlerRead = ReadRegString("handler", storedHandler);
    if (!handlerRead) LogMessage("cannot get session handler name");

    // Is the stored session still open, i.e. does its handler still run?
    bool detected = idRead;
    // The stored handler's module path, when it was read: a reopening step is
    // started by that same process, whose snapshot need not be taken twice.
    std::string storedIdPath;
    bool storedIdPathRead = false;
    if (idRead) {
      const DWORD id = storedId;
      if (handlerRead) {
        std::string& path = storedIdPath;
        if (!(storedIdPathRead = GetProcessModulePath(id, path))) {
          LogMessage("GetProcessModulePath failed on session id");
          detected = false;
        } else if (path != storedHandler) {
          LogMessage("different session handler: saved (%s), actual (%s)", storedHandler.c_str(),
                     path.c_str());
          detected = false;
        }
      }
      if (dateRead && timeRead) {
        int32_t date = 0;
        int32_t time = 0;
        if (!GetProcessCreationTime(id, date, time)) {
          LogMessage("GetProcessCreationTime failed on session id");
          detected = false;
        } else if (date != storedDate || time != storedTime) {
          LogMessage("different session date & time: saved (%d %d), actual (%d %d)", storedDate,
                     storedTime, date, time);
          detected = false;
        } else if (detected) {
          LogMessage("open session detected: %d", static_cast<int>(id));
        }
      } else if (detected) {
        // Without the creation time the handler path is the only check; with
        // neither, the stored process must at least still exist, or a handler
        // that died would lock out every later controller.
        std::string path;
        if (!handlerRead && (id == 0 || !GetProcessModulePath(id, path))) {
          LogMessage("GetProcessModulePath failed on session id");
          detected = false;
        } else {
          LogMessage("open session detected: %d", static_cast<int>(id));
        }
      }
    }

    // This controller's own handler: the process that started it.
    DWORD parent = 0;
    if (!GetParentProcessId(GetCurrentProcessId(), parent)) {
      LogMessage("GetParentProcessId failed");
      return;
    }
    int32_t parentDate = 0;
    int32_t parentTime = 0;
    if (!GetProcessCreationTime(parent, parentDate, parentTime)) {
      LogMessage("GetProcessCreationTime failed on parent pid");
      return;
    }
    std::string parentPath;
    if (storedIdPathRead && parent == storedId) {
      parentPath = storedIdPath;
    } else if (!GetProcessModulePath(parent, parentPath)) {
      LogMessage("GetProcessModulePath failed");
      return;
    }

    if (!detected) {
      LogMessage("no open session detected");
    } else if (parent != storedId) {
      LogMessage("another session is already open, cannot get access");
      return;
    }

    // The multi-fix description at its default place.
    if (!ConfigXmlHandler::ReadConfigVersion(newConfigVersion, "")) {
      LogMessage("cannot get version from config");
      return;
    }
    if (!ReadRegString("version", curConfigVersion)) {
      LogMessage("cannot get version");
      curConfigVersion = kNotAvailable;
    }
    LogMessage("cur config version: %s", curConfigVersion.c_str());
    LogMessage("new config version: %s", newConfigVersion.c_str());
    if (!ConfigXmlHandler::ReadConfigId(newConfigId, "")) {
      LogMessage("cannot get id from config");
      return;
    }
    if (!ReadRegString("config", curConfigId)) {
      LogMessage("cannot get id");
      curConfigId = kNotAvailable;
    }
    LogMessage("cur config id: %s", curConfigId.c_str());
    LogMessage("new config id: %s", newConfigId.c_str());

    configChanged = !(curConfigVersion == newConfigVersion && curConfigId == newConfigId);
    bool reuse = false;
    if (configChanged) {
      LogMessage("config.xml has changed, session must be re-created");
    } else {
      LogMessage("config.xml hasn't changed");
      reuse = detected;
    }

    InitData();

    if (reuse) {
      isCreated = false;
      LogMessage("open current session: %d, %d, %d, %s", static_cast<int>(storedId), storedDate,
                 storedTime, storedHandler.c_str());
      result = true;
      return;
    }

    LogMessage("creating new session");
    // The processed list belongs to the description it was made under. It goes
    // before the new version and id are stored, whichever step notices the
    // change, so that no later opening takes it for the new description's.
    if (configChanged) {
      LogMessage("reset expired persistent data");
      processedHotfixes.present = false;
      processedHotfixes.values.clear();
      if (!DeleteRegValue(kProcessedListValueName)) {
        LogMessage("cannot reset list of processed hotfixes");
        return;
      }
    }
    if (!WriteRegDword("id", static_cast<int32_t>(parent))) {
      LogMessage("cannot write session id");
      return;
    }
    if (!WriteRegDword("date", parentDate)) {
      LogMessage("cannot write session time (high part)");
      return;
    }
    if (!WriteRegDword("time", parentTime)) {
      LogMessage("cannot write session time (low part)");
      return;
    }
    if (!WriteRegString("handler", parentPath)) {
      LogMessage("cannot write session handler");
      return;
    }
    if (!WriteRegString("version", newConfigVersion)) {
      LogMessage("cannot write config version");
      return;
    }
    if (!WriteRegString("config", newConfigId)) {
      LogMessage("cannot write config id");
      return;
    }
    if (!ResetVolatileData()) {
      LogMessage("cannot reset volatile session data");
      return;
    }
    RegisterKro();
    isCreated = true;
    LogMessage("session created: %d, %d, %d, %s", static_cast<int>(parent), parentDate, parentTime,
               parentPath.c_str());
    result = true;
  }();

  if (!ReleaseMutex(mutex.get()))
    LogMessage("ReleaseMutex failed: %d", static_cast<int>(GetLastError()));
  if (!CloseHandle(mutex.release()))
    LogMessage("CloseHandle failed: %d", static_cast<int>(GetLastError()));
  return result;
}
