// The fixture of the whole-process controller tests: the session key saved and
// restored, a private controller folder with its description.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "paths.h"

namespace ctltest {

inline constexpr char kVersion[] = "8.3.120";
inline constexpr char kConfigId[] = "ctl-test";

class ControllerTest : public ::testing::Test {
 protected:
  // The controller started directly by the test, with these arguments.
  std::string Cmd(const std::string& args) const {
    return testsupport::Quote(folder_.Controller()) + (args.empty() ? "" : " " + args);
  }
  RunResult Controller(const std::string& args) const { return RunLogged(Cmd(args)); }
  // The same start-up and dispatch, with the effective debug level printed.
  RunResult LevelProbe(const std::string& args) const {
    return RunLogged(testsupport::Quote(folder_.LevelProbe()) + (args.empty() ? "" : " " + args));
  }

  SessionKeyGuard guard_;
  ControllerFolder folder_{Description(kVersion, kConfigId)};
};

}  // namespace ctltest
