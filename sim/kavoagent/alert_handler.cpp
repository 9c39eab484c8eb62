#include "alert_handler.h"

#include <windows.h>

#include <cstdio>

#include "base/handles.h"
#include "kavo_bytes.h"

namespace kavosim {

namespace {

// A text is a u32 length L (text length plus one) and L bytes ending in NUL; L 0 is a null text.
bool ReadText(ByteReader& r, std::string* out) {
  // The length counts the NUL: abc arrives as 4 and four bytes. A length of 1 is an empty text,
  // printed as two quotes and so distinct from null.
  uint32_t len;
  if (!r.U32(&len)) return false;
  if (len == 0) {
    *out = "null";
    return true;
  }
  std::string bytes;
  // The length is at least 1 here, so back() has a byte to look at.
  if (!r.Bytes(len, &bytes) || bytes.back() != '\0') return false;
  bytes.pop_back();
  std::string q = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // Line feeds and other control bytes become codes such as \x0A, which keeps each alert on
      // one line.
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  *out = q + "\"";
  return true;
}

}  // namespace

bool FormatAlert(const std::string& packed, std::string* line) {
  ByteReader r(packed);
  uint16_t tag, code, severity, paramCount, extraValue;
  std::string origin, originText, extra1, extra2, extra3, extra4, extra5;
  // Tag 46 has the same fields as tag 42 and one more u32 at the end.
  if (!r.U16(&tag) || (tag != 42 && tag != 46)) return false;
  if (!ReadText(r, &origin) || !ReadText(r, &originText) || !r.U16(&code) || !r.U16(&severity) ||
      !ReadText(r, &extra1) || !ReadText(r, &extra2) || !r.U16(&paramCount))
    return false;
  std::string params;
  for (uint16_t i = 0; i < paramCount; ++i) {
    std::string p;
    if (!ReadText(r, &p)) return false;
    params += " param" + std::to_string(i + 1) + "=" + p;
  }
  if (!ReadText(r, &extra3) || !r.U16(&extraValue) || !ReadText(r, &extra4) || !ReadText(r, &extra5)) return false;
  std::string trailer;
  if (tag == 46) {
    uint32_t t;
    if (!r.U32(&t)) return false;
    trailer = " trailer=" + std::to_string(t);
  }
  // Leftover bytes make the whole record invalid. *line is written only after this check, so a
  // refused record leaves it unchanged.
  if (r.Left()) return false;
  *line = "alert tag=" + std::to_string(tag) + " origin=" + origin + " originText=" + originText +
          " code=" + std::to_string(code) + " severity=" + std::to_string(severity) + " extra1=" + extra1 +
          " extra2=" + extra2 + " params=" + std::to_string(paramCount) + params + " extra3=" + extra3 +
          " extraValue=" + std::to_string(extraValue) + " extra4=" + extra4 + " extra5=" + extra5 + trailer;
  return true;
}

uint32_t AlertHandler::Handle(const OidParts& sender, uint32_t id, const std::string& data, std::string* /*response*/) {
  if (id != kAlertRequest) return kStatusNotHandled;
  std::string line;
  if (!FormatAlert(data, &line)) {
    AgentLog("alert from %s refused: not a whole alert record (%u bytes)", FormatOid(sender).c_str(),
             static_cast<unsigned>(data.size()));
    return kStatusBadArg;
  }
  line += "\r\n";
  std::lock_guard<std::mutex> lock(mu_);
  unique_hfile h(CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  bool ok = h && WriteFile(h.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
            written == line.size();
  DWORD err = GetLastError();
  h.reset();
  if (!ok) {
    AgentLog("cannot append alert to %s (error %lu)", path_.c_str(), err);
    return kStatusFail;
  }
  AgentLog("alert from %s appended", FormatOid(sender).c_str());
  return kStatusOk;
}

uint32_t VchModule::Handle(const OidParts& sender, uint32_t id, const std::string& /*data*/,
                           std::string* /*response*/) {
  std::string text = FormatOid(sender);
  std::lock_guard<std::mutex> lock(mu_);
  if (id == kVchRegisterModule) {
    registered_.insert(sender);
    AgentLog("vch: registered %s", text.c_str());
    return kStatusOk;
  }
  if (id == kVchUnregisterModule) {
    // Removing a sender that is not in the set still succeeds; only the log line differs.
    bool was = registered_.erase(sender) != 0;
    AgentLog("vch: unregistered %s%s", text.c_str(), was ? "" : " (was not registered)");
    return kStatusOk;
  }
  return kStatusNotHandled;
}

void VchModule::ModuleGone(const OidParts& module) {
  std::lock_guard<std::mutex> lock(mu_);
  if (registered_.erase(module)) AgentLog("vch: dropped %s (module gone)", FormatOid(module).c_str());
}

}  // namespace kavosim
