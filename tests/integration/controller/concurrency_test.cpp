// Sixteen controllers started at the same moment: one of them opens the
// session, the others find the session mutex taken and are refused at once.
// On a busy machine one of them may reach the mutex only after the first has
// ended; it then opens the session that the first created and is refused as
// a CreateSession that did not create, never while the first still runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "base/handles.h"
#include "description/sync_markup.h"

namespace ctltest {
namespace {

constexpr int kControllers = 16;

// Ends the children that are still running when the test stops early.
struct KillOnExit {
  std::vector<unique_handle>& processes;
  ~KillOnExit() {
    for (const unique_handle& p : processes)
      if (WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT) TerminateProcess(p.get(), 0xDEAD);
  }
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool HasText(const std::vector<TraceLine>& lines, const std::string& text) {
  for (const TraceLine& l : lines)
    if (l.text == text) return true;
  return false;
}

bool HasPrefix(const std::vector<TraceLine>& lines, const std::string& prefix) {
  for (const TraceLine& l : lines)
    if (l.text.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(ControllerTest, SixteenAtOnceOnlyOneOpensTheSession) {
  DeleteValue("id");  // whoever opens the session creates it
  ClearItems();

  // Holding the description's lock keeps all of them at their first read of
  // the description (the debug level), before the session is opened.
  unique_handle lock(CreateMutexA(nullptr, TRUE, CSyncMarkupSTL::LockMutexName(folder_.DescriptionPath()).c_str()));
  ASSERT_TRUE(lock);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  const size_t mark = TraceLogSize();
  std::vector<unique_handle> processes;
  std::vector<unique_handle> threads;
  std::vector<DWORD> pids;
  KillOnExit killer{processes};
  const std::string cmd = Cmd("CreateSession");
  for (int i = 0; i < kControllers; ++i) {
    std::vector<char> buffer(cmd.begin(), cmd.end());
    buffer.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &si, &pi));
    processes.emplace_back(pi.hProcess);
    threads.emplace_back(pi.hThread);
    pids.push_back(pi.dwProcessId);
  }
  for (const unique_handle& t : threads) ResumeThread(t.get());

  // Wait until every controller has started its run and stands at the lock.
  const auto started = [&] {
    const std::vector<TraceLine> lines = TraceLinesSince(mark, 0);
    for (DWORD pid : pids) {
      bool found = false;
      for (const TraceLine& l : lines) found = found || (l.pid == pid && l.text == "Version 8.3.120.0");
      if (!found) return false;
    }
    return true;
  };
  for (int waited = 0; !started() && waited < 60000; waited += 50) Sleep(50);
  ASSERT_TRUE(started()) << "not all controllers started";
  Sleep(500);
  for (DWORD pid : pids) {
    ASSERT_FALSE(HasText(TraceLinesSince(mark, pid), "HandleControllerMode")) << "the lock did not hold " << pid;
  }

  // All of them go on together.
  ASSERT_TRUE(ReleaseMutex(lock.get()));
  for (const unique_handle& p : processes) {
    ASSERT_EQ(WaitForSingleObject(p.get(), 60000), WAIT_OBJECT_0);
  }

  int opened = 0, refused = 0;
  DWORD creator = 0;
  for (int i = 0; i < kControllers; ++i) {
    DWORD code = 0;
    GetExitCodeProcess(processes[i].get(), &code);
    if (code == 0) {
      ++opened;
      creator = pids[i];
      const std::vector<TraceLine> lines = TraceLinesSince(mark, pids[i]);
      EXPECT_TRUE(HasPrefix(lines, "session created: ")) << pids[i];
      EXPECT_TRUE(HasText(lines, "session created")) << pids[i];
    } else {
      ++refused;
      EXPECT_EQ(Hex(code), Hex(kRetryAtStartup)) << pids[i];
    }
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(refused, kControllers - 1);

  // In the log's order: a refused controller either found the mutex taken,
  // or came into the session only after the creator's last line.
  const std::vector<TraceLine> all = TraceLinesSince(mark, 0);
  size_t creatorEnd = 0;
  for (size_t at = 0; at < all.size(); ++at)
    if (all[at].pid == creator) creatorEnd = at;
  for (DWORD pid : pids) {
    if (pid == creator) continue;
    const std::vector<TraceLine> lines = TraceLinesSince(mark, pid);
    if (HasText(lines, "cannot acquire mutex: 258")) {
      EXPECT_TRUE(HasText(lines, "failed to open or create session")) << pid;
      EXPECT_FALSE(HasText(lines, "CreateSession")) << pid;
      continue;
    }
    size_t entered = all.size();
    for (size_t at = 0; at < all.size() && entered == all.size(); ++at)
      if (all[at].pid == pid && all[at].text == "CreateSession") entered = at;
    EXPECT_LT(entered, all.size()) << pid << " neither refused at the mutex nor came into the session";
    EXPECT_GT(entered, creatorEnd) << pid << " came into the session while its creator still ran";
    EXPECT_TRUE(HasText(lines, "session was not created just opened, cannot continue")) << pid;
  }

  // The stored session names this test process (the controllers' parent) and
  // the description, with no volatile item left.
  FILETIME created, exitTime, kernel, user;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exitTime, &kernel, &user));
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&created, &st));
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  EXPECT_EQ(GetDword("id"), std::optional<DWORD>(GetCurrentProcessId()));
  EXPECT_EQ(GetDword("date"), std::optional<DWORD>(st.wYear * 10000 + st.wMonth * 100 + st.wDay));
  EXPECT_EQ(GetDword("time"), std::optional<DWORD>((st.wHour * 10000 + st.wMinute * 100 + st.wSecond) * 1000 +
                                                   st.wMilliseconds));
  EXPECT_EQ(GetString("handler"), std::optional<std::string>(Lower(self)));
  EXPECT_EQ(GetString("version"), std::optional<std::string>(kVersion));
  EXPECT_EQ(GetString("config"), std::optional<std::string>(kConfigId));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(GetType(Item(i)).has_value()) << Item(i);
  }
}

}  // namespace
}  // namespace ctltest
