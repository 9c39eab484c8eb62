/*
 * Answers two questions about a hotfix from the agent's policy values: whether it is installed,
 * and whether the product's version rules it out. Both stop without an answer unless a connection
 * can be made and the agent's own version read; then they read the product's version under the OID
 * in the hotfix record. A product version that cannot be read counts as an answer, namely that the
 * product is missing. The connection is never run, so the values come from direct reads and no
 * pump thread is started.
 */
#include "agentlink/detection.h"

#include <list>
#include <memory>

#include "agentlink/kavo_plugin.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

// Connections destroyed through their virtual destructor when the scope ends.
using Connection = std::unique_ptr<IKavoPlugIn>;

// Shared by every detection connection: the pump never runs, so no callback
// ever reaches it.
KavoClient& DetectionClient() {
  static KavoClient client;
  return client;
}

// Steps 1 to 3 of both functions: connect and read the agent's version.
Connection ConnectAndReadAgentVersion(const HotFixRecord& hotfix) {
  // A null result is handled here, but an exception from the connection passes through to the
  // catch block of the calling function, so this must be called inside a try.
  Connection connection(ConnectToAgent());
  if (!connection) {
    LogMessage("cannot connect to KAVO");
    return nullptr;
  }
  std::string agentVersion;
  if (!ReadVersionFromPolicy(connection.get(), kKavoProductOid, agentVersion)) {
    LogMessage("cannot read KAVO version from policy");
    return nullptr;
  }
  LogMessage("KAVO version from policy: %s", agentVersion.c_str());
  LogMessage("product oid: %s", hotfix.OID.c_str());
  return connection;
}

}  // namespace

IKavoPlugIn* ConnectToAgent() { return CreateKavoPlugIn(std::list<std::string>(), &DetectionClient()); }

bool ReadVersionFromPolicy(IKavoPlugIn* connection, const std::string& oid, std::string& version) {
  if (connection == nullptr) return false;
  // For the agent's own OID this reads 1.3.6.1.4.1.7193.11.2.1. The joined text is a temporary
  // that lives until the call returns.
  return connection->ReadPolicy((oid + ".2.1").c_str(), version, nullptr);
}

bool ReadInstalledHotfixes(IKavoPlugIn* connection, const std::string& oid, std::vector<std::string>& hotfixes) {
  if (connection == nullptr) return false;
  std::list<std::string> column;
  if (!connection->ReadPolicy((oid + ".2.9.10").c_str(), 1, column, nullptr)) return false;
  // Reached only after a successful read, so on failure the caller's list keeps its old contents.
  // An empty column gives an empty list and true.
  hotfixes.assign(column.begin(), column.end());
  return true;
}

bool IsHotFixInstalled(const HotFixRecord& hotfix, bool& installed) {
  Log scope("IsHotFixInstalled");
  bool answered = false;
  try {
    Connection connection = ConnectAndReadAgentVersion(hotfix);
    if (!connection) return false;

    std::string productVersion;
    std::vector<std::string> hotfixes;
    if (!ReadVersionFromPolicy(connection.get(), hotfix.OID, productVersion)) {
      LogMessage("cannot read product version from policy");
      LogMessage("product is not installed");
      LogMessage("hotfix is not installed");
      // Without a product there can be no hotfix on it, so this is a definite no. A failed read of
      // the hotfix table below is different: it leaves the question unanswered.
      installed = false;
      answered = true;
    } else if (!ReadInstalledHotfixes(connection.get(), hotfix.OID, hotfixes)) {
      LogMessage("cannot get list of installed hotfixes");
    } else {
      LogBurst burst;  // a line per table row
      for (const std::string& entry : hotfixes) {
        LogMessage("hotfix found: %s", entry.c_str());
        // The comparison is exact, so a difference in case or a stray space counts as no match.
        // Without a match the loop leaves installed as the caller set it, and the log line below
        // reports that value.
        if (entry == hotfix.Id) {
          LogMessage("found, break search loop");
          installed = true;
          break;
        }
      }
      LogMessage(installed ? "hotfix is installed" : "hotfix is not installed");
      answered = true;
    }
  } catch (...) {
    LogMessage("exception in kavo handler");
  }
  return answered;
}

bool IsHotFixNotApplicable(bool& notApplicable, const HotFixRecord& hotfix) {
  Log scope("IsHotFixNotApplicable");
  bool answered = false;
  try {
    Connection connection = ConnectAndReadAgentVersion(hotfix);
    if (!connection) return false;

    std::string productVersion;
    VersionNumber product{}, minimum{}, maximum{};
    if (!ReadVersionFromPolicy(connection.get(), hotfix.OID, productVersion)) {
      LogMessage("cannot read product version from policy");
      LogMessage("product is not installed, hotfix is not applicable");
      notApplicable = true;
      return true;
    }
    if (productVersion.empty()) {
      LogMessage("empty product version string from policy");
      LogMessage("product is not installed, hotfix is not applicable");
      notApplicable = true;
      return true;
    }
    if (!ParseVersion(productVersion, product)) {
      LogMessage("cannot decode product version from policy");
      LogMessage("hotfix is not applicable");
      notApplicable = true;
      return true;
    }
    LogMessage("product version from policy: %d.%d.%d.%d", product.major, product.minor, product.build,
               product.revision);

    // A bound that is empty or holds only spaces leaves that side of the range open.
    bool hasMinimum = !Trim(hotfix.VerMin, " ").empty();
    if (!hasMinimum) {
      LogMessage("min version is not set");
    } else if (!ParseVersion(hotfix.VerMin, minimum)) {
      LogMessage("cannot decode min version");
      // A bound that is set but unreadable gives no answer and leaves notApplicable untouched,
      // whereas an unreadable product version above is answered as not applicable.
      return false;
    } else {
      LogMessage("min version: %d.%d.%d.%d", minimum.major, minimum.minor, minimum.build, minimum.revision);
    }
    bool hasMaximum = !Trim(hotfix.VerMax, " ").empty();
    if (!hasMaximum) {
      LogMessage("max version is not set");
    } else if (!ParseVersion(hotfix.VerMax, maximum)) {
      LogMessage("cannot decode max version");
      return false;
    } else {
      LogMessage("max version: %d.%d.%d.%d", maximum.major, maximum.minor, maximum.build, maximum.revision);
    }

    bool outside = (hasMinimum && IsVersionGreater(minimum, product)) ||
                   (hasMaximum && IsVersionGreater(product, maximum));
    if (outside) {
      LogMessage("hot fix is not applicable");
      notApplicable = true;
    } else {
      LogMessage("hot fix is applicable");
      notApplicable = false;
    }
    answered = true;
  } catch (...) {
    LogMessage("exception in kavo handler");
  }
  return answered;
}
