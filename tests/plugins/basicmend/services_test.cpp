// basicmend's service stop and start, with real services under the service
// control manager. Every test registers services of its own and has a
// temporary folder of its own; IU_PostUpdate always opens the language log in
// the Windows folder, which the tests with the product's registry key read, so
// these tests share the machine lock with them.
#include <gtest/gtest.h>

#include <algorithm>

#include "machine_fixtures.h"
#include "plugins/basicmend/basicmend.h"
#include "process.h"
#include "short_waits.h"
#include "test_service.h"

using namespace bmtest;
using testsupport::Quote;
using testsupport::RunProcess;
using testsupport::ScratchDir;

namespace {

constexpr uint64_t kMs = 10000;  // FILETIME units per millisecond

testsupport::RunOptions HostOptions() {
  testsupport::RunOptions options;
  options.timeoutMs = 90000;
  return options;
}

DWORD g_dispatchedAt = 0;  // when the test window received WM_APP

LRESULT CALLBACK PumpWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) {
    g_dispatchedAt = GetTickCount();
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

// IU_PostUpdate always opens the language log in the Windows folder; these
// tests copy no language file, so at most they leave it behind empty. It goes
// again when it did not exist before and is still empty.
class EmptyLanguageLogCleanup {
 public:
  EmptyLanguageLogCleanup() {
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    path_ = std::string(windows) + "\\corebasicmend.log";
    existed_ = GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  ~EmptyLanguageLogCleanup() {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!existed_ && GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == 0 &&
        data.nFileSizeHigh == 0)
      DeleteFileA(path_.c_str());
  }
  EmptyLanguageLogCleanup(const EmptyLanguageLogCleanup&) = delete;
  EmptyLanguageLogCleanup& operator=(const EmptyLanguageLogCleanup&) = delete;

 private:
  std::string path_;
  bool existed_ = false;
};

class BasicmendServices : public ::testing::Test {
 protected:
  StopRecords records_;
  EmptyLanguageLogCleanup languageLog_;
  PrivateTempFolder temp_;
  ScratchDir dir_{"bmini"};

  std::string Ini(const std::string& content) { return WriteIni(dir_, content); }

  static std::string HostCommand(const std::string& ini, const std::string& options) {
    return Quote(testsupport::BinPath("iuhost.exe")) + " " + options + " " +
           Quote(testsupport::BinPath("basicmend.dll")) + " " + Quote(ini) + " Svc";
  }

  testsupport::ProcessResult Host(const std::string& ini, const std::string& options = "--steps pre,post") {
    return RunProcess(HostCommand(ini, options), HostOptions());
  }

  std::vector<std::string> LogTexts(std::vector<long>* ms = nullptr) {
    return ServiceLogTexts(temp_.ServiceLogPath(), ms);
  }

  bool LogExists() { return GetFileAttributesA(temp_.ServiceLogPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

  static bool Mentions(const std::vector<std::string>& lines, const std::string& what) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }
};

// A service whose stop takes this long: the stop control always answers
// SERVICE_STOP_PENDING, and the first poll a second later finds it stopped.
constexpr const char* kOrdinary = "--stop-wait 400";

// The service log of one ordinary stop, without stamps.
std::vector<std::string> OrdinaryStop(const std::string& name, int delay) {
  std::string q = "\"" + name + "\"";
  return {">log open",
          "Service " + q + " opened",
          "[Initial] Service " + q + " status=4",
          "Sending stop control to service " + q,
          "[0] Service " + q + " status=3",
          "[Final] Service " + q + " status=1",
          "Service post-stop timeout=" + std::to_string(delay),
          "Service " + q + " stop operation completed, result=0",
          "<log close"};
}

TEST_F(BasicmendServices, TwoRunningServicesAreStoppedLoggedAndStartedAgain) {
  TestService a("two-a", kOrdinary), b("two-b", kOrdinary);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=" + b.Name() +
                        "\nStopServiceDelay=300\n");

  testsupport::ProcessResult r = Host(ini);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("IU_PreUpdate: 1\r\nIU_PostUpdate: 1\r\nreboot: 0\r\n"), std::string::npos) << r.output;

  EXPECT_EQ(a.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(b.State(), static_cast<DWORD>(SERVICE_RUNNING));
  for (TestService* s : {&a, &b}) {
    EXPECT_EQ(s->Marks("stop").size(), 1u) << s->Name();
    EXPECT_EQ(s->Marks("start").size(), 2u) << s->Name();
    EXPECT_FALSE(StopRecords::Read(s->Name())) << "the record outlived the start of " << s->Name();
  }
  // Stopped in list order, started again in the order of stopping.
  EXPECT_LT(a.Marks("stop")[0].time, b.Marks("stop")[0].time);
  EXPECT_LT(a.Marks("start")[1].time, b.Marks("start")[1].time);

  std::vector<long> ms;
  std::vector<std::string> texts = LogTexts(&ms);
  std::vector<std::string> expected = OrdinaryStop(a.Name(), 300);
  std::vector<std::string> second = OrdinaryStop(b.Name(), 300);
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(texts, expected);
  // The post-stop delay lies between its line and the completion line.
  EXPECT_GE(ms[7] - ms[6], 300);
  // Each stop waits one poll second before it looks again.
  EXPECT_GE(ms[4] - ms[3], 1000);
}

TEST_F(BasicmendServices, SecondServiceStartsAfterTheStartDelayAndTheFirstAtOnce) {
  TestService a("delay-a"), b("delay-b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=" + b.Name() +
                        "\nStartServiceDelay=3000\n");
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  EXPECT_EQ(plugin.PreUpdate(ini.c_str(), "Svc"), 1);
  ASSERT_EQ(a.State(), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_EQ(b.State(), static_cast<DWORD>(SERVICE_STOPPED));

  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  uint64_t t0 = (static_cast<uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
  int flag = 1;  // the plug-in never clears it
  EXPECT_EQ(plugin.PostUpdate(ini.c_str(), "Svc", &flag), 1);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(a.Marks("start").size(), 2u);
  ASSERT_EQ(b.Marks("start").size(), 2u);
  uint64_t firstStart = a.Marks("start")[1].time;
  uint64_t secondStart = b.Marks("start")[1].time;
  EXPECT_LT(firstStart - t0, 3000 * kMs) << "the first service waited for the delay";
  EXPECT_GE(secondStart - firstStart, 3000 * kMs);
  EXPECT_EQ(a.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(b.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(BasicmendServices, ServiceKeysEndAtTheFirstMissingNumber) {
  TestService a("gap-a"), c("gap-c");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(c.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService3=" + c.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(a.Marks("stop").size(), 1u);
  EXPECT_EQ(a.Marks("start").size(), 2u);
  EXPECT_TRUE(c.Marks("stop").empty());
  EXPECT_EQ(c.Marks("start").size(), 1u);
  EXPECT_FALSE(Mentions(LogTexts(), c.Name()));
}

TEST_F(BasicmendServices, TheEndValueEndsTheListAsAMissingKeyDoes) {
  TestService a("end-a"), b("end-b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string ini =
      Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=Default String\nStopService3=" + b.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(a.Marks("stop").size(), 1u);
  EXPECT_TRUE(b.Marks("stop").empty());
}

TEST_F(BasicmendServices, ServiceNamesAreCutTo127Characters) {
  std::string pid = std::to_string(GetCurrentProcessId());
  TestService s(std::string(127 - 6 - pid.size(), 'n'), kOrdinary);  // "pwbm-" + tag + "-" + pid
  ASSERT_EQ(s.Name().size(), 127u);
  ASSERT_TRUE(s.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + s.Name() + "xyz\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(s.Marks("stop").size(), 1u);
  EXPECT_EQ(s.Marks("start").size(), 2u);
  EXPECT_EQ(LogTexts(), OrdinaryStop(s.Name(), 0));
}

// A listed service that does not run, or does not exist, is passed over: not
// stopped, not logged, not started afterwards; the next one is handled.
TEST_F(BasicmendServices, ServicesThatDoNotRunArePassedOver) {
  TestService stopped("idle"), running("busy", kOrdinary);
  ASSERT_TRUE(running.Start());
  std::string missing = "pwbm-nosuch-" + std::to_string(GetCurrentProcessId());
  std::string ini = Ini("[Svc]\nStopService1=" + stopped.Name() + "\nStopService2=" + missing +
                        "\nStopService3=" + running.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("reboot: 0"), std::string::npos) << r.output;

  EXPECT_TRUE(stopped.Marks().empty()) << "the stopped service was started";
  EXPECT_EQ(stopped.State(), static_cast<DWORD>(SERVICE_STOPPED));
  std::vector<std::string> texts = LogTexts();
  EXPECT_FALSE(Mentions(texts, stopped.Name()));
  EXPECT_FALSE(Mentions(texts, missing));
  EXPECT_EQ(texts, OrdinaryStop(running.Name(), 0));
  EXPECT_EQ(running.Marks("start").size(), 2u);
}

TEST_F(BasicmendServices, NothingToStopWritesNoServiceLog) {
  TestService stopped("none");
  std::string ini = Ini("[Svc]\nStopService1=" + stopped.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_FALSE(LogExists());
  EXPECT_TRUE(stopped.Marks().empty());
}

TEST_F(BasicmendServices, AFailedStopControlIsLoggedAndTheServiceNotRestarted) {
  // The service refuses the control and ends on its own six seconds after it
  // started, so the polls see it stop.
  TestService refusing("refuse", "--refuse-stop 6000"), next("after-refuse");
  ASSERT_TRUE(refusing.Start());
  ASSERT_TRUE(next.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + refusing.Name() + "\nStopService2=" + next.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("reboot: 0"), std::string::npos) << r.output;

  std::vector<std::string> texts = LogTexts();
  std::string q = "\"" + refusing.Name() + "\"";
  auto at = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) - texts.begin(); };
  ASSERT_GE(texts.size(), 9u);
  EXPECT_EQ(texts[0], ">log open");
  EXPECT_EQ(texts[2], "[Initial] Service " + q + " status=4");
  EXPECT_EQ(texts[3], "Sending stop control to service " + q);
  EXPECT_EQ(texts[4], "Service " + q + " stop control failed");
  // The polls run all the same, from the state known before the control.
  EXPECT_EQ(texts[5], "[0] Service " + q + " status=4");
  long final = at("[Final] Service " + q + " status=1");
  ASSERT_LT(final, static_cast<long>(texts.size()));
  EXPECT_LT(final, 5 + 30);
  EXPECT_EQ(texts[final + 2], "Service " + q + " stop operation completed, result=2");
  EXPECT_EQ(texts[final + 3], "<log close");

  // Not recorded: only the service stopped by the plug-in comes back.
  EXPECT_FALSE(StopRecords::Read(refusing.Name()));
  EXPECT_EQ(refusing.Marks("start").size(), 1u);
  EXPECT_EQ(refusing.State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(next.Marks("start").size(), 2u);
  EXPECT_EQ(next.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

// The product waits ten seconds for a started service to run; here the code is
// linked in and waits 200 ms for a service that takes 700 ms to run.
TEST_F(BasicmendServices, AServiceThatDoesNotRunWithinTenSecondsSetsTheFlag) {
  constexpr DWORD kStartWaitMs = 200;
  ShortWaits waits(10, kStartWaitMs);
  TestService late("late");
  ASSERT_TRUE(late.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + late.Name() + "\n");
  EXPECT_EQ(IU_PreUpdate(ini.c_str(), "Svc"), 1);
  ASSERT_EQ(late.State(), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(late.Reconfigure("--start-wait 700"));

  int flag = 0;
  DWORD begin = GetTickCount();
  EXPECT_EQ(IU_PostUpdate(ini.c_str(), "Svc", &flag), 1);
  DWORD elapsed = GetTickCount() - begin;
  EXPECT_EQ(flag, 1);
  EXPECT_GE(elapsed, kStartWaitMs);
  EXPECT_EQ(late.State(), static_cast<DWORD>(SERVICE_START_PENDING)) << "the wait did not end at its limit";
  EXPECT_EQ(late.Marks("start").size(), 2u);
  std::vector<std::string> texts = LogTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Service \"" + late.Name() + "\" start failed, result=-3");
  EXPECT_TRUE(late.WaitForState(SERVICE_RUNNING, 5000)) << "the service never ran";
}

// A recorded service that cannot be started again sets the flag at once, and
// the service log says why.
TEST_F(BasicmendServices, AServiceThatCannotBeStartedAgainSetsTheFlag) {
  struct Case {
    const char* what;
    const char* tag;
    bool (*spoil)(TestService&);
    const char* result;  // in the log line; null where the system decides
  };
  const Case cases[] = {
      {"removed", "spoil-r", [](TestService& s) { return s.Remove(); }, "1"},
      {"disabled", "spoil-d", [](TestService& s) { return s.Disable(); }, "1058"},
      {"program missing", "spoil-p",
       [](TestService& s) { return s.Reconfigure("--no-such-option x"); }, nullptr},  // exits before it runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService s(c.tag);
    ASSERT_TRUE(s.Start());
    std::string ini = Ini("[Svc]\nStopService1=" + s.Name() + "\n");
    Plugin plugin;
    ASSERT_TRUE(plugin.Loaded());
    EXPECT_EQ(plugin.PreUpdate(ini.c_str(), "Svc"), 1);
    ASSERT_TRUE(s.WaitForState(SERVICE_STOPPED, 1000));
    ASSERT_TRUE(c.spoil(s));
    int flag = 0;
    EXPECT_EQ(plugin.PostUpdate(ini.c_str(), "Svc", &flag), 1);
    EXPECT_EQ(flag, 1);
    // The failed start has its own entry after the stop's.
    std::vector<std::string> texts = LogTexts();
    ASSERT_GE(texts.size(), 3u);
    const std::string failed = "Service \"" + s.Name() + "\" start failed, result=";
    EXPECT_EQ(texts[texts.size() - 3], ">log open");
    EXPECT_EQ(texts[texts.size() - 2].rfind(failed, 0), 0u) << texts[texts.size() - 2];
    if (c.result != nullptr) {
      EXPECT_EQ(texts[texts.size() - 2], failed + c.result);
    }
    EXPECT_EQ(texts.back(), "<log close");
  }
}

// A second update in the same host process restarts only what its own
// PreUpdate stopped: the slots of the first update are gone.
TEST_F(BasicmendServices, APreUpdateStartsFromEmptySlots) {
  TestService a("slots-a"), b("slots-b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=" + b.Name() + "\n");
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  int flag = 0;
  EXPECT_EQ(plugin.PreUpdate(ini.c_str(), "Svc"), 1);
  EXPECT_EQ(plugin.PostUpdate(ini.c_str(), "Svc", &flag), 1);
  ASSERT_EQ(b.State(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(b.Stop());  // by someone else, between the updates

  EXPECT_EQ(plugin.PreUpdate(ini.c_str(), "Svc"), 1);
  EXPECT_EQ(plugin.PostUpdate(ini.c_str(), "Svc", &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(a.Marks("start").size(), 3u);
  EXPECT_EQ(b.State(), static_cast<DWORD>(SERVICE_STOPPED)) << "a service the update did not stop was started";
  EXPECT_EQ(b.Marks("start").size(), 2u);
}

// What an update stopped stays recorded in the registry until IU_PostUpdate has
// started it, so a host killed in between leaves it to the next update (with
// an INI file of its own), which finds it stopped and starts it all the same.
TEST_F(BasicmendServices, TheUpdateAfterAKilledHostStartsWhatTheKilledOneStopped) {
  struct Case {
    const char* what;
    const char* aOptions;  // testservice.exe's options for the first service
    const char* delays;    // INI lines
    const char* steps;     // of the host that is killed (or ends) in the middle
    // When to kill that host; null: it ends by itself after its steps.
    bool (*killWhen)(const std::string& serviceLog, TestService& a);
    DWORD aAfterKill, bAfterKill;  // the services' states once the killed host is gone
    const char* rerun;  // the host of the next update
  };
  const Case cases[] = {
      {"killed while the stop polls", "--stop-wait 1500", "", "--steps pre,post",
       [](const std::string& log, TestService& a) {
         return Mentions(ServiceLogTexts(log), "[0] Service \"" + a.Name() + "\"");
       },
       SERVICE_STOPPED, SERVICE_RUNNING, "--steps pre,post"},
      {"gone after IU_PreUpdate", kOrdinary, "", "--steps pre", nullptr, SERVICE_STOPPED, SERVICE_STOPPED,
       "--steps pre,post"},
      {"gone after IU_PreUpdate, IU_PostUpdate in a host of its own", kOrdinary, "", "--steps pre", nullptr,
       SERVICE_STOPPED, SERVICE_STOPPED, "--steps post"},
      {"killed between two starts", kOrdinary, "StartServiceDelay=5000\n", "--steps pre,post",
       [](const std::string&, TestService& a) {
         return a.Marks("start").size() == 2 && !StopRecords::Read(a.Name());
       },
       SERVICE_RUNNING, SERVICE_STOPPED, "--steps pre,post"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService a("kill-a", c.aOptions), b("kill-b", kOrdinary);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=" + b.Name() + "\n" + c.delays);

    testsupport::Child host;
    ASSERT_TRUE(host.Start(HostCommand(ini, c.steps)));
    if (c.killWhen) {
      DWORD begin = GetTickCount();
      while (!c.killWhen(temp_.ServiceLogPath(), a) && GetTickCount() - begin < 30000) Sleep(20);
      ASSERT_TRUE(c.killWhen(temp_.ServiceLogPath(), a)) << "the moment to kill never came";
      host.Kill();
    }
    host.Wait(HostOptions().timeoutMs);
    // What the killed host stopped has come to rest, stopped and recorded.
    ASSERT_TRUE(a.WaitForState(c.aAfterKill, 5000));
    ASSERT_TRUE(b.WaitForState(c.bAfterKill, 5000));
    std::string origin;
    EXPECT_EQ(StopRecords::Read(a.Name(), &origin), c.aAfterKill == SERVICE_STOPPED);
    if (c.aAfterKill == SERVICE_STOPPED) {
      EXPECT_EQ(origin, ini + " [Svc]");
    }
    EXPECT_EQ(StopRecords::Read(b.Name()), c.bAfterKill == SERVICE_STOPPED);

    // The next update brings its own INI file, listing the same services.
    std::string content;
    ASSERT_TRUE(testsupport::ReadFileBytes(ini, &content));
    testsupport::ProcessResult r = Host(WriteIni(dir_, content, "next.ini"), c.rerun);
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("reboot: 0"), std::string::npos) << r.output;
    for (TestService* s : {&a, &b}) {
      EXPECT_EQ(s->State(), static_cast<DWORD>(SERVICE_RUNNING)) << s->Name() << " stays stopped";
      EXPECT_FALSE(StopRecords::Read(s->Name())) << s->Name();
    }
  }
}

// "StopService1" to "StopService20" are read, "StopService21" is not.
TEST_F(BasicmendServices, TwentyServiceKeysAreRead) {
  TestService last("key20", kOrdinary), beyond("key21");
  ASSERT_TRUE(last.Start());
  ASSERT_TRUE(beyond.Start());
  std::string content = "[Svc]\n";
  for (int n = 1; n <= 19; ++n)
    content += "StopService" + std::to_string(n) + "=pwbm-nosuch-" + std::to_string(n) + "-" +
               std::to_string(GetCurrentProcessId()) + "\n";
  content += "StopService20=" + last.Name() + "\nStopService21=" + beyond.Name() + "\n";
  testsupport::ProcessResult r = Host(Ini(content));
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("reboot: 0"), std::string::npos) << r.output;
  EXPECT_EQ(last.Marks("stop").size(), 1u);
  EXPECT_EQ(last.Marks("start").size(), 2u);
  EXPECT_EQ(last.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(beyond.Marks("stop").empty());
  EXPECT_EQ(LogTexts(), OrdinaryStop(last.Name(), 0));
}

// A slot that was never written holds 0, so the walk of IU_PostUpdate looks
// up "StopService0" after the last stopped service: a service named there is
// started, and without that key the walk ends.
TEST_F(BasicmendServices, AnUnwrittenSlotLooksUpStopServiceZero) {
  TestService stopped("slot0-a"), zero("slot0-z"), idle("slot0-i");
  ASSERT_TRUE(stopped.Start());
  std::string ini = Ini("[Svc]\nStopService0=" + zero.Name() + "\nStopService1=" + stopped.Name() +
                        "\nStopService2=" + idle.Name() + "\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(stopped.Marks("start").size(), 2u);
  EXPECT_EQ(zero.Marks("start").size(), 1u);
  EXPECT_EQ(zero.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(idle.Marks().empty()) << "a listed service that was not stopped was started";
}

TEST_F(BasicmendServices, WindowMessagesAreProcessedOnlyWhileWaitingForAStart) {
  WNDCLASSA cls{};
  cls.lpfnWndProc = PumpWindowProc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = "bmtest-pump";
  RegisterClassA(&cls);
  HWND window = CreateWindowExA(0, cls.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  TestService s("pump");
  ASSERT_TRUE(s.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + s.Name() + "\n");
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  ASSERT_TRUE(PostMessageA(window, WM_APP, 0, 0));
  EXPECT_EQ(plugin.PreUpdate(ini.c_str(), "Svc"), 1);
  EXPECT_EQ(g_dispatchedAt, 0u) << "the stop polls processed a message";

  ASSERT_TRUE(s.Reconfigure("--start-wait 1500"));
  int flag = 0;
  DWORD begin = GetTickCount();
  EXPECT_EQ(plugin.PostUpdate(ini.c_str(), "Svc", &flag), 1);
  DWORD end = GetTickCount();
  EXPECT_EQ(flag, 0);
  EXPECT_NE(g_dispatchedAt, 0u) << "the message was not dispatched while waiting";
  EXPECT_GE(g_dispatchedAt, begin);
  EXPECT_LE(g_dispatchedAt, end);
  DestroyWindow(window);
}

TEST_F(BasicmendServices, NegativeDelaysWaitNothing) {
  TestService a("neg-a"), b("neg-b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string ini = Ini("[Svc]\nStopService1=" + a.Name() + "\nStopService2=" + b.Name() +
                        "\nStopServiceDelay=-5\nStartServiceDelay=-5\n");
  testsupport::ProcessResult r = Host(ini);
  ASSERT_FALSE(r.timedOut) << "a negative delay was waited for";
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  std::vector<std::string> texts = LogTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Service post-stop timeout=-5"), 2);
  EXPECT_EQ(b.Marks("start").size(), 2u);
}

}  // namespace
