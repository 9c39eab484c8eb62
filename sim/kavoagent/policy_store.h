// The policy store file: an XML list of variables (see docs/policy-store.md).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "kavo_value.h"

namespace kavosim {

bool LoadPolicyStore(const std::string& path, std::vector<Variable>* vars, std::string* error);

// One variable given a new value in the document that is written.
struct StoreChange {
  size_t index = 0;
  const Value* value = nullptr;
};

// The document text as SavePolicyStore writes it. Every byte of every text is
// kept: CR is written as a character reference, which a reader keeps.
std::string FormatPolicyStore(const std::vector<Variable>& vars, StoreChange change = {});
// Writes a temporary file beside the store and replaces the store with it, so
// the store is always either the old or the new document.
bool SavePolicyStore(const std::string& path, const std::vector<Variable>& vars, std::string* error,
                     StoreChange change = {});

// Holds the store for this process: "<store>.lock" beside it, open without
// sharing while the handle lives (and removed when it closes). False with a
// message when another agent holds it.
bool LockPolicyStore(const std::string& path, HANDLE* lock, std::string* error);

// Text <-> typed value of a cell or scalar; false when the text does not fit the type.
bool ParseTypedText(ValueType type, const std::string& ansiText, Cell* out);

}  // namespace kavosim
