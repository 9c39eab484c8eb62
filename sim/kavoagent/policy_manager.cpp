/*
 * Serves reads and writes of variables named by OID, held in memory and backed by a store file,
 * and posts change notices to subscribed modules. Handle dispatches on the message id. Set and
 * AddRow build a complete new value and pass it to Commit, which writes the file first and then
 * swaps the value into vars_. A write names its variable in `changed`; Handle turns that into a
 * list of watchers and posts to them once the locks are released. Locks nest as writeMu_ before
 * mu_ or subsMu_, so writeMu_ must not be taken while holding either.
 */
#include "policy_manager.h"

#include "kavo_bytes.h"
#include "policy_store.h"

namespace kavosim {

namespace {
std::string Status(int32_t s) {
  ByteWriter w;
  w.U32(static_cast<uint32_t>(s));
  return w.Str();
}

// Get and subscribe carry nothing but an OID, so bytes left over after it make the request bad.
// AddRow calls UnpackOid itself because its cells follow the OID.
bool ExactOid(const std::string& data, OidParts* oid) {
  size_t used = 0;
  return UnpackOid(data.data(), data.size(), oid, &used) && used == data.size();
}

// The store file holds no NUL character: a text with one would come back cut.
bool FitsTheFile(const Value& v, std::string* why) {
  auto has = [](const std::string& a, const std::wstring& w) {
    return a.find('\0') != std::string::npos || w.find(L'\0') != std::wstring::npos;
  };
  // Both the narrow and the wide text are checked whatever the type says, so the caller need not
  // pick the one in use. Column names count too, since they are written as attributes.
  bool nul = has(v.a, v.w);
  for (const auto& col : v.table.columns) nul = nul || col.name.find('\0') != std::string::npos;
  for (const auto& row : v.table.rows)
    for (const auto& c : row) nul = nul || has(c.a, c.w);
  if (nul) *why = "a text holds a NUL character, which the store file cannot keep";
  return !nul;
}

// A client's set keeps what the store's administration gave the variable: a
// scalar its type, a table its columns (their number and types). Cells carry
// types of their own, as the store file allows.
bool KeepsType(const Value& now, const Value& next, std::string* why) {
  if (now.type != next.type) {
    *why = std::string("the variable is ") + ValueTypeName(now.type) + ", not " + ValueTypeName(next.type);
    return false;
  }
  if (now.type != ValueType::Table) return true;
  // Only the number and types of the columns are compared. A set may therefore rename columns and
  // replace all the rows, but swapping an int and a string column is refused at column 0.
  const auto& cols = now.table.columns;
  if (next.table.columns.size() != cols.size()) {
    *why = "the table has " + std::to_string(cols.size()) + " columns, not " +
           std::to_string(next.table.columns.size());
    return false;
  }
  for (size_t c = 0; c < cols.size(); ++c) {
    if (next.table.columns[c].type != cols[c].type) {
      *why = "column " + std::to_string(c) + " is " + ValueTypeName(cols[c].type) + ", not " +
             ValueTypeName(next.table.columns[c].type);
      return false;
    }
  }
  return true;
}
}  // namespace

// Doesn't read the store: until Load succeeds vars_ is empty and a well-formed get answers
// kPolicyNoVariable.
PolicyManager::PolicyManager(std::string storePath, BusServer* bus) : path_(std::move(storePath)), bus_(bus) {
  ParseOid(kPolicyManagerOid, &self_);
}

bool PolicyManager::Load(std::string* error) {
  // Takes both mutexes in the same order as a set does, because vars_ changes only under both. A
  // failed load leaves vars_ as it was.
  std::lock_guard<std::mutex> wlock(writeMu_);
  std::lock_guard<std::mutex> lock(mu_);
  return LoadPolicyStore(path_, &vars_, error);
}

// The pointer leads into vars_, so it is good only while the caller holds mu_ or writeMu_; either
// one keeps vars_ from changing.
Variable* PolicyManager::Find(const OidParts& oid) {
  for (auto& v : vars_)
    if (v.oid == oid) return &v;
  return nullptr;
}

uint32_t PolicyManager::Handle(const Sender& sender, uint32_t id, const std::string& data, std::string* response) {
  std::vector<Sender> notify;
  // Stays empty unless a write has something to tell, which makes it the flag for sending notices
  // at the end.
  OidParts changed;
  switch (id) {
    case kPolicyGetRequest: {
      std::lock_guard<std::mutex> lock(mu_);
      std::string package;
      int32_t s = Get(data, &package);
      *response = Status(s) + package;
      break;
    }
    case kPolicySetRequest:
    case kPolicyAddRowRequest: {
      // writeMu_ is held across the file write, so a second set waits for the first one's file to
      // be in place and builds on its result.
      std::lock_guard<std::mutex> lock(writeMu_);
      int32_t s = id == kPolicySetRequest ? Set(data, &changed) : AddRow(data, &changed);
      *response = Status(s);
      // The watchers are copied while writeMu_ is still held; the posting waits until after the
      // switch, so a slow Post holds up neither sets nor gets.
      if (!changed.empty()) notify = Watchers(changed);
      break;
    }
    case kPolicySubscribeRequest: {
      OidParts watched;
      if (!ExactOid(data, &watched)) {
        *response = Status(kPolicyBadRequest);
        break;
      }
      std::lock_guard<std::mutex> lock(subsMu_);
      bool dup = false;
      // Asking again for the same OID under the same registration is answered kPolicyOk without
      // adding an entry. A different OID from that module gets an entry of its own.
      for (auto& s : subs_) dup = dup || (s.module.registration == sender.registration && s.watched == watched);
      if (!dup) subs_.push_back({sender, watched});
      AgentLog("policy: %s subscribed to %s", FormatOid(sender.oid).c_str(), FormatOid(watched).c_str());
      *response = Status(kPolicyOk);
      break;
    }
    case kPolicyUnsubscribeRequest: {
      std::lock_guard<std::mutex> lock(subsMu_);
      // The request's data is not looked at: every subscription of the sender goes, not just one
      // OID.
      std::erase_if(subs_, [&](const Subscription& s) { return s.module.registration == sender.registration; });
      AgentLog("policy: %s unsubscribed", FormatOid(sender.oid).c_str());
      *response = Status(kPolicyOk);
      break;
    }
    default:
      // Leaves the response untouched; the policy statuses are used only for ids handled above.
      return kStatusNotHandled;
  }
  if (!changed.empty()) Notify(changed, notify);
  return kStatusOk;
}

int32_t PolicyManager::Get(const std::string& data, std::string* package) {
  OidParts oid;
  if (!ExactOid(data, &oid)) return kPolicyBadRequest;
  Variable* v = Find(oid);
  if (!v) {
    AgentLog("policy: get %s: no such variable", FormatOid(oid).c_str());
    return kPolicyNoVariable;
  }
  if (!EncodeVariable(*v, package)) return kPolicyBadRequest;
  return kPolicyOk;
}

int32_t PolicyManager::Set(const std::string& data, OidParts* changed) {
  Variable in;
  if (!DecodeVariable(data.data(), data.size(), &in)) return kPolicyBadRequest;
  // Read without mu_, which is enough here: the caller holds writeMu_, and no change to vars_ can
  // happen without it.
  Variable* v = Find(in.oid);
  std::string text = FormatOid(in.oid);
  if (!v) {
    AgentLog("policy: set %s: no such variable", text.c_str());
    return kPolicyNoVariable;
  }
  if (in.value.type == ValueType::None) {
    // A set without a value changes nothing but tells the watchers.
    AgentLog("policy: set %s without a value: watchers notified", text.c_str());
    *changed = in.oid;
    return kPolicyOk;
  }
  if (in.value.type == ValueType::Table) {
    // KeepsType compares columns only, so rows of uneven length must be caught here;
    // LoadPolicyStore would refuse a file that held one.
    for (const auto& row : in.value.table.rows)
      if (row.size() != in.value.table.columns.size()) return kPolicyBadRequest;
  }
  std::string why;
  if (!KeepsType(v->value, in.value, &why) || !FitsTheFile(in.value, &why)) {
    AgentLog("policy: set %s refused: %s", text.c_str(), why.c_str());
    return kPolicyBadValue;
  }
  // Commit takes an index because StoreChange names the replaced variable by its position in
  // vars_.
  return Commit(static_cast<size_t>(v - vars_.data()), std::move(in.value), changed);
}

int32_t PolicyManager::AddRow(const std::string& data, OidParts* changed) {
  OidParts oid;
  size_t used = 0;
  if (!UnpackOid(data.data(), data.size(), &oid, &used)) return kPolicyBadRequest;
  ByteReader r(data.data() + used, data.size() - used);
  uint32_t n;
  if (!r.U32(&n)) return kPolicyBadRequest;
  std::vector<std::string> texts;
  // Nothing is reserved from the count, so a huge n with little data behind it ends at the first
  // read that fails.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len;
    std::string t;
    if (!r.U32(&len) || !r.Bytes(len, &t)) return kPolicyBadRequest;
    texts.push_back(std::move(t));
  }
  if (r.Left()) return kPolicyBadRequest;
  for (const auto& t : texts)
    if (t.find('\0') != std::string::npos) return kPolicyBadValue;  // the store file cannot keep it
  Variable* v = Find(oid);
  if (!v || v->value.type != ValueType::Table) {
    AgentLog("policy: add row to %s: no such table", FormatOid(oid).c_str());
    return kPolicyNoVariable;
  }
  // Works on a copy, since gets may be reading the stored table under mu_ at the same time.
  Value value = v->value;
  const auto& cols = value.table.columns;
  if (texts.size() > cols.size()) return kPolicyBadValue;
  std::vector<Cell> row;
  // Missing trailing cells get the column's default: two texts for three columns leave the third
  // at DefaultCell. A text that is present must parse, so an empty one for an int column is
  // refused, not defaulted.
  for (size_t i = 0; i < cols.size(); ++i) {
    Cell c = DefaultCell(cols[i].type);
    if (i < texts.size() && !ParseTypedText(cols[i].type, texts[i], &c)) return kPolicyBadValue;
    row.push_back(std::move(c));
  }
  value.table.rows.push_back(std::move(row));
  return Commit(static_cast<size_t>(v - vars_.data()), std::move(value), changed);
}

int32_t PolicyManager::Commit(size_t index, Value value, OidParts* changed) {
  Variable& v = vars_[index];
  std::string text = FormatOid(v.oid);
  // An equal value costs no file write and leaves `changed` empty, so no notices go out, unlike a
  // set without a value.
  if (v.value == value) {
    AgentLog("policy: set %s: unchanged", text.c_str());
    return kPolicyOk;
  }
  // The file is written from vars_ with the new value in its place; only this
  // writer changes vars_, so gets read it meanwhile under mu_ alone.
  std::string error;
  // Saving comes before the swap, so a failed write leaves memory agreeing with the old file and
  // the client sees the error.
  if (!SavePolicyStore(path_, vars_, &error, StoreChange{index, &value})) {
    AgentLog("policy: set %s refused: %s", text.c_str(), error.c_str());
    return kPolicyStoreWriteFailed;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(v.value, value);
  }
  AgentLog("policy: set %s", text.c_str());
  *changed = v.oid;
  return kPolicyOk;  // the old value goes with `value`, outside the lock
}

std::vector<Sender> PolicyManager::Watchers(const OidParts& changed) {
  std::lock_guard<std::mutex> lock(subsMu_);
  std::vector<Sender> out;
  for (const auto& s : subs_) {
    // A subscription covers its OID and what lies below it: watching 1.3.6 matches a change of
    // 1.3.6.5.
    if (!OidHasPrefix(changed, s.watched)) continue;
    bool dup = false;
    for (const auto& m : out) dup = dup || m.registration == s.module.registration;
    if (!dup) out.push_back(s.module);
  }
  return out;
}

void PolicyManager::Notify(const OidParts& changed, const std::vector<Sender>& subscribers) {
  // u32 and u16 head, then one entry: u16, packed OID.
  std::string packed;
  if (!PackOid(changed, &packed)) return;
  ByteWriter w;
  w.U32(0);
  w.U16(1);
  w.U16(0);
  w.Bytes(packed);
  // Works on the copied list with no lock held, so a module may have unsubscribed or gone by now;
  // the registration is passed along with the OID. A failed post is logged and the rest are still
  // tried.
  for (const auto& m : subscribers) {
    uint32_t s = bus_->Post(self_, m.oid, m.registration, kPolicyChangedNotice, w.Str());
    AgentLog("policy: change notice for %s to %s: %08lx", FormatOid(changed).c_str(), FormatOid(m.oid).c_str(),
             static_cast<unsigned long>(s));
  }
}

void PolicyManager::ModuleGone(const Sender& module) {
  // Matches by registration, not OID, so subscriptions made under another registration of the same
  // OID stay.
  std::lock_guard<std::mutex> lock(subsMu_);
  std::erase_if(subs_, [&](const Subscription& s) { return s.module.registration == module.registration; });
}

}  // namespace kavosim
