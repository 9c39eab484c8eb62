// Hotfix detection through the agent's policy: is a hotfix installed on its
// product, and is the product's version inside the hotfix's range. Each call
// makes its own short-lived agent connection and writes its steps to the trace
// log. Neither throws.
#pragma once
#include <string>
#include <vector>

#include "description/config_xml_handler.h"  // HotFixRecord

class IKavoPlugIn;

// The agent's own product OID.
constexpr const char kKavoProductOid[] = "1.3.6.1.4.1.7193.11";

// true when answered; then `installed` tells whether hotfix.Id is in the
// product's installed-hotfix table. The caller sets installed to false first.
bool IsHotFixInstalled(const HotFixRecord& hotfix, bool& installed);
// true when answered; then `notApplicable` tells whether the product is missing
// or its version is outside [VerMin, VerMax]. The caller sets it to true first.
bool IsHotFixNotApplicable(bool& notApplicable, const HotFixRecord& hotfix);

// A connection with an empty watch list and a client that is never called, or
// null when no memory. Throws IKavoPlugIn::Except when the agent cannot be
// reached or joined.
IKavoPlugIn* ConnectToAgent();
// The string of <oid>.2.1; false for a null connection or a failed read.
bool ReadVersionFromPolicy(IKavoPlugIn* connection, const std::string& oid, std::string& version);
// Column 1 of the table <oid>.2.9.10, one text per row in row order.
bool ReadInstalledHotfixes(IKavoPlugIn* connection, const std::string& oid, std::vector<std::string>& hotfixes);
