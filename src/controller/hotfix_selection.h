// Hotfix selection: picks the next hotfix of the multi-fix to install and
// decides the outcome of the run when nothing is left.
#pragma once
#include <cstdint>

#include "description/config_xml_handler.h"

class Session;

// Mode FindNextHotFixToInstall. 0: a hotfix was selected and stored;
// 11038: nothing to install now (fully processed, or a detection problem);
// 1: internal error.
uint32_t FindNextHotFixToInstall(Session& session);

// Stores the outcome of a fully processed multi-fix (with or without failed
// hotfixes) and drops the processed list.
void RecordMultiFixOutcome(Session& session, bool failed);

// Copies the entry of the hotfix stored as selected into `record`.
bool GetSelectedHotfix(HotFixRecord& record, const Session& session);
