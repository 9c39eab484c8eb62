// Opening the stored session, or creating a new one, under the session mutex.
#include <windows.h>

#include <optional>
#include <string>

#include "description/config_xml_handler.h"
#include "base/handles.h"
#include "session/create_session.h"
#include "session/session.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

constexpr char kNotAvailable[] = "n/a";

// The session mutex's two owners: its handle, and the hold that a successful
// wait takes. Each says so in the trace log when letting go fails.
struct session_mutex_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept {
    if (!CloseHandle(h)) LogMessage("CloseHandle failed: %d", static_cast<int>(GetLastError()));
  }
};
struct session_mutex_hold_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept {
    if (!ReleaseMutex(h)) LogMessage("ReleaseMutex failed: %d", static_cast<int>(GetLastError()));
  }
};
using unique_session_mutex = unique_any<session_mutex_traits>;
using session_mutex_hold = unique_any<session_mutex_hold_traits>;

// The stored session's handler, each value read on its own.
struct StoredSession {
  SessionHandler handler;
  bool idRead = false;
  bool dateRead = false;
  bool timeRead = false;
  bool pathRead = false;
  // The module path of the process under the stored id, once looked up: a
  // reopening step is started by that same process, whose snapshot need not
  // be taken twice.
  std::optional<std::string> livePath;
};

// A success, or its failure logged.
bool Logged(bool ok, const char* failure) {
  if (!ok) LogMessage("%s", failure);
  return ok;
}

// 0 ms: a second controller does not wait. A mutex abandoned by a controller
// that died counts as acquired.
bool AcquireSessionMutex(unique_session_mutex& mutex, session_mutex_hold& hold) {
  mutex.reset(CreateMutexA(nullptr, FALSE, kSessionMutexName));
  if (!mutex) {
    LogMessage("CreateMutex failed: %d", static_cast<int>(GetLastError()));
    return false;
  }
  const DWORD wait = WaitForSingleObject(mutex.get(), 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    LogMessage("cannot acquire mutex: %d", static_cast<int>(wait));
    return false;
  }
  hold.reset(mutex.get());
  return true;
}

StoredSession ReadStoredSession() {
  StoredSession stored;
  uint32_t id = 0;
  stored.idRead = Logged(ReadRegDword(kSessionKeyPath, "id", id), "cannot get session id");
  stored.handler.process.pid = id;
  stored.dateRead = Logged(ReadRegDword(kSessionKeyPath, "date", stored.handler.process.date),
                           "cannot get session date");
  stored.timeRead = Logged(ReadRegDword(kSessionKeyPath, "time", stored.handler.process.time),
                           "cannot get session time");
  stored.pathRead =
      Logged(ReadRegString("handler", stored.handler.path), "cannot get session handler name");
  return stored;
}

// Does the process under the stored id run the stored module?
bool HandlerPathMatches(StoredSession& stored) {
  std::string path;
  if (!GetProcessModulePath(stored.handler.process.pid, path)) {
    LogMessage("GetProcessModulePath failed on session id");
    return false;
  }
  stored.livePath = path;
  if (path != stored.handler.path) {
    LogMessage("different session handler: saved (%s), actual (%s)", stored.handler.path.c_str(),
               path.c_str());
    return false;
  }
  return true;
}

// Was the process under the stored id created at the stored date and time?
bool CreationTimeMatches(const StoredSession& stored) {
  const ProcessIdentity& saved = stored.handler.process;
  ProcessIdentity live{saved.pid};
  if (!GetLiveIdentity(saved.pid, live)) {
    LogMessage("GetProcessCreationTime failed on session id");
    return false;
  }
  if (live != saved) {
    LogMessage("different session date & time: saved (%d %d), actual (%d %d)", saved.date,
               saved.time, live.date, live.time);
    return false;
  }
  return true;
}

// With neither path nor creation time stored, the stored process must at least
// still exist, or a handler that died would lock out every later controller.
bool StoredProcessExists(DWORD pid) {
  std::string path;
  return Logged(pid != 0 && GetProcessModulePath(pid, path),
                "GetProcessModulePath failed on session id");
}

// Is the stored session still open, i.e. does its handler still run? A value
// that could not be read weakens the check instead of failing it.
bool StoredHandlerRuns(StoredSession& stored) {
  if (!stored.idRead) return false;
  bool detected = !stored.pathRead || HandlerPathMatches(stored);
  if (stored.dateRead && stored.timeRead) {
    if (!CreationTimeMatches(stored)) return false;
  } else if (detected && !stored.pathRead && !StoredProcessExists(stored.handler.process.pid)) {
    return false;
  }
  if (detected) LogMessage("open session detected: %d", static_cast<int>(stored.handler.process.pid));
  return detected;
}

// This controller's own handler: the process that started it.
bool IdentifyOwnHandler(const StoredSession& stored, SessionHandler& own) {
  if (!Logged(GetParentProcessId(GetCurrentProcessId(), own.process.pid),
              "GetParentProcessId failed"))
    return false;
  if (!Logged(GetLiveIdentity(own.process.pid, own.process),
              "GetProcessCreationTime failed on parent pid"))
    return false;
  if (stored.livePath && own.process.pid == stored.handler.process.pid) {
    own.path = *stored.livePath;
    return true;
  }
  return Logged(GetProcessModulePath(own.process.pid, own.path), "GetProcessModulePath failed");
}

// A session whose handler still runs belongs to that handler alone.
bool MayOwnSession(bool detected, const StoredSession& stored, const SessionHandler& own) {
  if (!detected) {
    LogMessage("no open session detected");
    return true;
  }
  return Logged(own.process.pid == stored.handler.process.pid,
                "another session is already open, cannot get access");
}

// A stored text of the session, or "n/a" (logged) when it cannot be read.
std::string StoredTextOrNotAvailable(const char* name, const char* failure) {
  std::string text;
  if (!Logged(ReadRegString(name, text), failure)) text = kNotAvailable;
  return text;
}

}  // namespace

Session::Session() { isOpen = OpenSession(); }

Session::Session(NoOpen) {}

Session::~Session() = default;

// Declared in this order, the hold is released before the handle is closed,
// on every path.
bool Session::OpenSession() {
  Log scope("Session::OpenSession", 5);
  unique_session_mutex mutex;
  session_mutex_hold hold;
  if (!AcquireSessionMutex(mutex, hold)) return false;

  StoredSession stored = ReadStoredSession();
  const bool detected = StoredHandlerRuns(stored);
  SessionHandler own;
  if (!IdentifyOwnHandler(stored, own)) return false;
  if (!MayOwnSession(detected, stored, own)) return false;
  if (!ReadDescriptionIdentity()) return false;
  const bool reuse = DescriptionUnchanged() && detected;
  InitData();
  return reuse ? ReopenSession(stored.handler) : CreateNewSession(own);
}

bool Session::ReadDescriptionIdentity() {
  const ConfigXmlHandler::Identity identity = ConfigXmlHandler::ReadConfigIdentity("");
  newConfigVersion = identity.version.value_or(std::string());
  newConfigId = identity.id.value_or(std::string());
  if (!Logged(identity.version.has_value(), "cannot get version from config")) return false;
  curConfigVersion = StoredTextOrNotAvailable("version", "cannot get version");
  LogMessage("cur config version: %s", curConfigVersion.c_str());
  LogMessage("new config version: %s", newConfigVersion.c_str());
  if (!Logged(identity.id.has_value(), "cannot get id from config")) return false;
  curConfigId = StoredTextOrNotAvailable("config", "cannot get id");
  LogMessage("cur config id: %s", curConfigId.c_str());
  LogMessage("new config id: %s", newConfigId.c_str());
  return true;
}

bool Session::DescriptionUnchanged() {
  configChanged = !(curConfigVersion == newConfigVersion && curConfigId == newConfigId);
  LogMessage(configChanged ? "config.xml has changed, session must be re-created"
                           : "config.xml hasn't changed");
  return !configChanged;
}

bool Session::ReopenSession(const SessionHandler& stored) {
  isCreated = false;
  LogMessage("open current session: %d, %d, %d, %s", static_cast<int>(stored.process.pid),
             stored.process.date, stored.process.time, stored.path.c_str());
  return true;
}

// Stops at the first failure, with its message.
bool Session::CreateNewSession(const SessionHandler& own) {
  LogMessage("creating new session");
  // The processed list belongs to the description it was made under. It goes
  // before the new version and id are stored, whichever step notices the
  // change, so that no later opening takes it for the new description's.
  if (configChanged) {
    LogMessage("reset expired persistent data");
    processedHotfixes.present = false;
    processedHotfixes.values.clear();
    if (!Logged(DeleteRegValue(kProcessedListValueName), "cannot reset list of processed hotfixes"))
      return false;
  }
  // A reboot request that a boot has followed is settled before the new
  // session's handler is stored: a CreateSession that dies before it settles
  // it, taken for done by its agent, would leave the request to hold the run
  // until one more reboot; whichever step of the new agent creates the session
  // settles it now.
  ClearRequestAfterReboot(*this);
  const ProcessIdentity& process = own.process;
  if (!(Logged(WriteRegDword("id", static_cast<int32_t>(process.pid)), "cannot write session id") &&
        Logged(WriteRegDword("date", process.date), "cannot write session time (high part)") &&
        Logged(WriteRegDword("time", process.time), "cannot write session time (low part)") &&
        Logged(WriteRegString("handler", own.path), "cannot write session handler") &&
        Logged(WriteRegString("version", newConfigVersion), "cannot write config version") &&
        Logged(WriteRegString("config", newConfigId), "cannot write config id") &&
        Logged(ResetVolatileData(), "cannot reset volatile session data")))
    return false;
  RegisterKro();
  isCreated = true;
  LogMessage("session created: %d, %d, %d, %s", static_cast<int>(process.pid), process.date,
             process.time, own.path.c_str());
  return true;
}
