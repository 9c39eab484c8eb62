// The situations of hotfix detection, run against the fake agent and against
// the stand-in agent with a policy store of their own.
#pragma once
#include <string>
#include <vector>

namespace agentlinktest {

constexpr char kProductOid[] = "1.3.6.1.4.1.7193.20";

struct DetectionCase {
  const char* name;
  bool agentVersion;             // "1.3.6.1.4.1.7193.11.2.1" present
  const char* productVersion;    // P.2.1; null: absent
  int tableColumns;              // P.2.9.10 columns; 0: no table
  std::vector<std::string> ids;  // column 1 of the table (column 0 holds a name)
  const char* id;
  const char* verMin;
  const char* verMax;
  // IsHotFixInstalled: result and flag (the caller's start value is false).
  bool installedAnswered, installed;
  // IsHotFixNotApplicable: result and flag (the caller's start value is true).
  bool applicabilityAnswered, notApplicable;
  const char* message;  // one message either function writes
};

inline const std::vector<DetectionCase>& DetectionCases() {
  static const std::vector<DetectionCase> cases = {
      {"agent version unreadable", false, "8.0.1.5", 2, {"KB1"}, "KB1", "", "", false, false, false, true,
       "cannot read KAVO version from policy"},
      {"product version unreadable", true, nullptr, 2, {"KB1"}, "KB1", "", "", true, false, true, true,
       "product is not installed"},
      {"product version empty", true, "", 2, {"KB1"}, "KB1", "", "", true, true, true, true,
       "empty product version string from policy"},
      {"product version not decodable", true, "abc", 2, {"KB0"}, "KB1", "", "", true, false, true, true,
       "cannot decode product version from policy"},
      {"installed list unreadable", true, "8.0.1.5", 0, {}, "KB1", "", "", false, false, true, false,
       "cannot get list of installed hotfixes"},
      {"table with one column", true, "8.0.1.5", 1, {}, "KB1", "", "", false, false, true, false,
       "cannot get list of installed hotfixes"},
      {"empty table", true, "8.0.1.5", 2, {}, "KB1", "", "", true, false, true, false, "hotfix is not installed"},
      {"id in the list", true, "8.0.1.5", 2, {"KB0", "KB1", "KB2"}, "KB1", "", "", true, true, true, false,
       "found, break search loop"},
      {"id not in the list", true, "8.0.1.5", 2, {"KB0", "KB2"}, "KB1", "", "", true, false, true, false,
       "hotfix is not installed"},
      {"id differs in letter case", true, "8.0.1.5", 2, {"kb1"}, "KB1", "", "", true, false, true, false,
       "hotfix found: kb1"},
      {"VerMin 8.0 with blanks", true, "8.0.1.5", 2, {}, "KB1", " 8.0 ", "", true, false, true, false,
       "min version: 8.0.-1.-1"},
      {"VerMin and VerMax 8.0", true, "8.0.1.5", 2, {}, "KB1", " 8.0 ", "8.0", true, false, true, false,
       "max version: 8.0.-1.-1"},
      {"VerMin 8.1 above the product", true, "8.0.9.9", 2, {}, "KB1", "8.1", "", true, false, true, true,
       "hot fix is not applicable"},
      {"VerMax below the product", true, "8.0.1.5", 2, {}, "KB1", "", "8.0.1.4", true, false, true, true,
       "hot fix is not applicable"},
      {"both bounds blank", true, "12.3", 2, {}, "KB1", "  ", " ", true, false, true, false,
       "hot fix is applicable"},
      {"VerMin of letters", true, "8.0.1.5", 2, {}, "KB1", "abc", "", true, false, false, true,
       "cannot decode min version"},
      {"VerMax of letters", true, "8.0.1.5", 2, {}, "KB1", "", "x.y", true, false, false, true,
       "cannot decode max version"},
  };
  return cases;
}

}  // namespace agentlinktest
