// The policy store file: an XML list of variables (see docs/policy-store.md).
#pragma once
#include <string>
#include <vector>

#include "kavo_value.h"

namespace kavosim {

bool LoadPolicyStore(const std::string& path, std::vector<Variable>* vars, std::string* error);
// The document text as SavePolicyStore writes it.
std::string FormatPolicyStore(const std::vector<Variable>& vars);
// Writes a temporary file beside the store and replaces the store with it, so
// the store is always either the old or the new document.
bool SavePolicyStore(const std::string& path, const std::vector<Variable>& vars, std::string* error);

// Text <-> typed value of a cell or scalar; false when the text does not fit the type.
bool ParseTypedText(ValueType type, const std::string& ansiText, Cell* out);

}  // namespace kavosim
