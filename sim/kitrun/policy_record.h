// Records an installed hotfix in the product's installed-hotfix table of the
// stand-in agent's policy, by running the agent's policy client mode.
#pragma once
#include <string>

// The agent program is KITRUN_AGENT when that is set, else kavoagent.exe
// beside this program; KAVO_PIPE, when set, names the agent's pipe.
bool RecordInstalledHotfix(const std::string& productOid, const std::string& hotfixId,
                           std::string& error);
