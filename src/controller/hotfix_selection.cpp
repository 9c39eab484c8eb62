// Mode FindNextHotFixToInstall: walks the hotfixes of the multi-fix, skips
// those already dealt with in this run, asks the agent's policy about the
// others and selects the first one that is applicable and not installed.
// When nothing is left, a final check over all hotfixes decides the outcome.
#include "controller/hotfix_selection.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "controller/broken_run.h"
#include "controller/unpack_folder.h"
#include "description/config_xml_handler.h"
#include "agentlink/detection.h"
#include "base/exit_codes.h"
#include "session/session.h"
#include "base/tracelog.h"

namespace {

// The working copy of the processed list, as the walk extends it, with a
// lookup that does not grow with the list: a multi-fix of many hotfixes has
// as many entries, and every hotfix of the walk is looked up.
class ProcessedList {
 public:
  ProcessedList() = default;
  explicit ProcessedList(std::vector<int32_t> values)
      : values_(std::move(values)), lookup_(values_.begin(), values_.end()) {}
  bool Contains(int32_t index) const { return lookup_.count(index) != 0; }
  void Add(int32_t index) {
    values_.push_back(index);
    lookup_.insert(index);
  }
  const std::vector<int32_t>& Values() const { return values_; }

 private:
  std::vector<int32_t> values_;
  std::unordered_set<int32_t> lookup_;
};

// Where a hotfix stands, as the selection and the final check see it.
enum class HotfixClass { Processed, Installed, NotApplicable, ToInstall, DetectionProblem };

// A hotfix in `processed` needs no further work; the agent's policy is asked
// about any other. The verdict goes to the trace log.
HotfixClass Classify(const HotFixRecord& hotfix, const ProcessedList& processed) {
  LogMessage("checking hotfix: %s", hotfix.Id.c_str());
  if (processed.Contains(static_cast<int32_t>(hotfix.Index))) {
    LogMessage("already processed");
    return HotfixClass::Processed;
  }
  bool installed = false;
  if (!IsHotFixInstalled(hotfix, installed)) {
    LogMessage("cannot check: installed");
    return HotfixClass::DetectionProblem;
  }
  if (installed) {
    LogMessage("installed");
    return HotfixClass::Installed;
  }
  bool notApplicable = true;
  if (!IsHotFixNotApplicable(notApplicable, hotfix)) {
    LogMessage("cannot check: not applicable");
    return HotfixClass::DetectionProblem;
  }
  if (notApplicable) {
    LogMessage("not applicable");
    return HotfixClass::NotApplicable;
  }
  return HotfixClass::ToInstall;
}

enum class FinalCheck { Passed, Failed, DetectionProblem };

// Every hotfix, processed or not, must now be installed or not applicable;
// the first one that is neither means that its installation did not take.
FinalCheck RunFinalCheck(const HotFixList& hotfixes) {
  LogMessage("run final check");
  const ProcessedList none;
  for (const HotFixRecord& hotfix : hotfixes) {
    switch (Classify(hotfix, none)) {
      case HotfixClass::DetectionProblem:
        LogMessage("detection problem during final check, try once again");
        return FinalCheck::DetectionProblem;
      case HotfixClass::ToInstall:
        return FinalCheck::Failed;
      default:
        break;
    }
  }
  return FinalCheck::Passed;
}

// Stores the processed list and the selection; 0, or 1 when either cannot be
// stored (InternalError then recorded).
uint32_t SelectHotfix(Session& session, const ProcessedList& processed,
                      const HotFixRecord& hotfix) {
  const int32_t index = static_cast<int32_t>(hotfix.Index);
  if (!session.StoreProcessed(processed.Values()))
    return BrokenRun(session, "cannot store updated list of processed hotfixes");
  if (!session.StoreValue(SelectedHotfixIndex, index))
    return BrokenRun(session, "cannot store selected hotfix");
  LogMessage("selected hotfix index: %d", index);
  LogMessage("selected hotfix id:    %s", hotfix.Id.c_str());
  return kExitOk;
}

}  // namespace

uint32_t FindNextHotFixToInstall(Session& session) {
  Log scope("FindNextHotFixToInstall", 1);

  if (session.HasItem(InternalError)) {
    LogMessage("internal error detected");
    return kExitFailure;
  }

  // A folder kept for a reboot goes once the reboot has been seen, also in a
  // run that has nothing left to install.
  RemoveUnpackFoldersLeftBehind(session);

  ProcessedList processed(session.ProcessedOrEmpty());

  HotFixList hotfixes;
  if (!ConfigXmlHandler::ReadHotFixList("", hotfixes))
    return BrokenRun(session, "cannot read hotfix configuration from config.xml");

  // The first hotfix to install ends the walk; earlier detection problems do
  // not matter then.
  bool detectionProblem = false;
  // The lines of processed hotfixes in a row share one open of the trace log;
  // a hotfix that asks the agent ends the burst first.
  std::optional<LogBurst> burst;
  for (const HotFixRecord& hotfix : hotfixes) {
    if (!processed.Contains(static_cast<int32_t>(hotfix.Index)))
      burst.reset();
    else if (!burst)
      burst.emplace();
    switch (Classify(hotfix, processed)) {
      case HotfixClass::Processed:
        break;
      case HotfixClass::DetectionProblem:
        detectionProblem = true;
        break;
      case HotfixClass::Installed:
      case HotfixClass::NotApplicable:
        processed.Add(static_cast<int32_t>(hotfix.Index));
        break;
      case HotfixClass::ToInstall:
        return SelectHotfix(session, processed, hotfix);
    }
  }

  burst.reset();

  // Nothing is selected now: an earlier selection must not be installed again.
  session.ClearItem(SelectedHotfixIndex);
  if (!session.StoreProcessed(processed.Values()))
    return BrokenRun(session, "cannot store updated list of processed hotfixes");

  if (detectionProblem) {
    LogMessage("detection problem, try later");
    return kExitSkip;
  }

  FinalCheck check = RunFinalCheck(hotfixes);
  if (check == FinalCheck::DetectionProblem) return kExitSkip;
  RecordMultiFixOutcome(session, check == FinalCheck::Failed);
  return kExitSkip;
}

// The failure goes first, then the marker, then the list is dropped: a step
// that dies half-way leaves no success for a failed hotfix, and no run whose
// processed hotfixes are forgotten before its outcome stands.
void RecordMultiFixOutcome(Session& session, bool failed) {
  LogMessage("nothing unprocessed left, multi-fix is fully processed");
  if (failed) {
    LogMessage("some hotfixes failed, reporting failure without retry");
    if (!session.StoreMarker(HotfixesFailed)) {
      LogMessage("cannot report failed hotfixes");
      return;
    }
  } else {
    LogMessage("no failed hotfixes detected, reporting success");
  }

  if (!session.StoreMarker(MultiFixProcessed)) {
    LogMessage("cannot mark multi-fix processed");
    return;
  }

  if (!session.DropProcessed()) LogMessage("cannot reset list of processed hotfixes");
}

bool GetSelectedHotfix(HotFixRecord& record, const Session& session) {
  Log scope("GetSelectedHotfix", 5);

  if (!session.HasItem(SelectedHotfixIndex)) {
    LogMessage("cannot get selected hotfix index");
    return false;
  }
  const int32_t selected = session.ItemValue(SelectedHotfixIndex);
  LogMessage("selected index: %d", selected);

  HotFixList hotfixes;
  if (!ConfigXmlHandler::ReadHotFixList("", hotfixes)) {
    LogMessage("cannot read hotfix configuration from config.xml");
    return false;
  }
  for (const HotFixRecord& hotfix : hotfixes) {
    if (hotfix.Index == static_cast<uint32_t>(selected)) {
      record = hotfix;
      LogMessage("found: %s", hotfix.Id.c_str());
      return true;
    }
  }
  LogMessage("cannot find selected hot fix by its index");
  return false;
}
