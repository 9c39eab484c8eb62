/*
 * Sends requests to the policy manager as bus messages and interprets the answers, with owners
 * holding the messages, variables and packages in between. Integer and text reads go through
 * ReadPolicyVar to PolicyGet, integer writes go to PolicySet, and the subscription calls share
 * SendToPolicyManager. PolicyApiInitialize has to run first, because gets, sets, subscription
 * calls and the start of a change walk refuse to work without it. Alert records take a path of
 * their own: they are packed into a byte layout and sent to the alert handler instead of the
 * manager.
 */
#include "agentlink/core/policy_request.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/agent_handles.h"
#include "agentlink/core/delay_load.h"
#include "base/system_text.h"

namespace {

// Process-wide, unguarded: set from the thread that builds a connection.
bool g_policyApiInitialized = false;
HANDLE g_policyManagerOid = nullptr;

// The policy manager's OID object, made on first need and kept.
HANDLE PolicyManagerOid() {
  if (g_policyManagerOid == nullptr) {
    HANDLE oid = nullptr;
    // A failed creation leaves the global null, so the next request tries again.
    if (PlxCreatePolicyOID(kPolicyManagerOid, &oid) == 0) g_policyManagerOid = oid;
  }
  return g_policyManagerOid;
}

// Lets bus codes share the LONG result with policy codes; a code with the top bit set turns
// negative, so 0x80000001 becomes -2147483647.
LONG AsStatus(DWORD busStatus) { return static_cast<LONG>(busStatus); }

// Stores the low byte first, 0x1234 as 34 12. Nothing here grows `out`, so the caller must have
// sized it.
void PutU16(std::vector<uint8_t>& out, size_t& at, uint16_t v) {
  out[at++] = static_cast<uint8_t>(v);
  out[at++] = static_cast<uint8_t>(v >> 8);
}
void PutU32(std::vector<uint8_t>& out, size_t& at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(v >> (8 * i));
}
// Has to match what PutText writes, since PackAlertRecord sizes its buffer with it: null takes 4
// bytes, "" takes 5 and "abc" takes 8.
size_t TextSize(const char* text) { return 4 + (text != nullptr ? std::strlen(text) + 1 : 0); }
// The stored length counts the terminator, which keeps a null text (0) distinct from an empty one
// (1).
void PutText(std::vector<uint8_t>& out, size_t& at, const char* text) {
  if (text == nullptr) {
    PutU32(out, at, 0);
    return;
  }
  size_t length = std::strlen(text) + 1;
  PutU32(out, at, static_cast<uint32_t>(length));
  std::memcpy(out.data() + at, text, length);
  at += length;
}

}  // namespace

LONG PolicyApiInitialize(void* /*ignored*/) {
  g_policyApiInitialized = true;
  return kPolicyOk;
}

// Sends the variable's packed OID and waits for the answer. The first 4 bytes of the answer are
// the manager's result; only when that is 0 is the rest unpacked into `variable`, and the
// unpacking status then becomes the result.
LONG PolicyGet(HANDLE module, HANDLE variable) {
  if (!g_policyApiInitialized) return kPolicyNotInitialized;
  HANDLE manager = PolicyManagerOid();
  if (manager == nullptr) return kPolicyNoManagerOid;

  const void* packed = nullptr;
  LONG status = BndGetPackedOID(variable, &packed);
  if (status != 0) return status;
  // A zero status without a packed OID still has to fail, as there would be nothing to send.
  if (packed == nullptr) return -1;
  unique_kavo_message message(KAVOCreateMessage(POLICY_GET_REQUEST));
  if (message.get() == nullptr) return kPolicyNoMemory;
  LONG packedSize = BndGetPackedOIDSize(packed);
  if (packedSize < 0) return packedSize;
  DWORD busStatus = KAVOSetMessageData(message.get(), packed, static_cast<DWORD>(packedSize));
  if (!KavoSucceeded(busStatus)) return AsStatus(busStatus);

  busStatus = KAVOSendMessage(module, manager, message.get(), kPolicyRequestTimeoutMs);
  // Compared with kKavoOk itself, not through KavoSucceeded, because the answer is read next.
  if (busStatus != kKavoOk) return AsStatus(busStatus);

  LONG answerSize = KAVOGetResponseDataSize(message.get());
  // Catches a negative size as well, so the cast to size_t below stays in range.
  if (answerSize < 4) return kPolicyShortAnswer;
  std::vector<uint8_t> answer;
  try {
    answer.resize(static_cast<size_t>(answerSize));
  } catch (const std::bad_alloc&) {
    return kPolicyNoMemory;
  }
  LONG copied = KAVOGetResponseData(message.get(), answer.data(), static_cast<DWORD>(answerSize));
  if (copied < 4) return kPolicyShortAnswer;
  // Drops bytes that were announced but not copied: with 20 announced and 12 copied, 8 are left to
  // unpack after the result.
  answer.resize(std::min<size_t>(answer.size(), static_cast<size_t>(copied)));
  int32_t result;
  std::memcpy(&result, answer.data(), 4);
  if (result == 0)
    result = BndUnpackPolicyGetPackage(variable, answer.data() + 4, static_cast<DWORD>(answer.size() - 4));
  return result;
}

// Delivery alone does not count as success: the manager must answer with exactly 4 bytes, and
// their value is what the caller gets.
LONG PolicySet(HANDLE module, HANDLE variable) {
  if (!g_policyApiInitialized) return kPolicyNotInitialized;
  HANDLE manager = PolicyManagerOid();
  if (manager == nullptr) return kPolicyNoManagerOid;

  unique_bnd_memory bytes;
  DWORD count = 0;
  LONG status = BndCreatePolicySetPackage(variable, bytes.put(), &count);
  if (status != 0) {
    bytes.release();  // a package that was not made is not freed
    return status;
  }
  // The message is deleted before the package is freed.
  unique_kavo_message message(KAVOCreateMessage(POLICY_SET_REQUEST));
  if (message.get() == nullptr) return kPolicyNoMemory;
  DWORD busStatus = KAVOSetMessageData(message.get(), bytes.get(), count);
  // A failure to attach the data skips the send and leaves through the same check below.
  if (KavoSucceeded(busStatus)) busStatus = KAVOSendMessage(module, manager, message.get(), kPolicyRequestTimeoutMs);
  if (busStatus != kKavoOk) return AsStatus(busStatus);
  if (KAVOGetResponseDataSize(message.get()) != 4) return kPolicyBadSetAnswer;
  int32_t answer = 0;
  return KAVOGetResponseData(message.get(), &answer, 4) == 4 ? answer : kPolicyBadSetAnswer;
}

// Creates a variable, gives it the OID and has PolicyGet fill it. On success the caller owns it
// and must close it; on failure the caller gets null and the unfinished variable is closed here.
LONG ReadPolicyVar(HANDLE module, const char* oid, HANDLE* variable) {
  *variable = nullptr;
  unique_plx_object var;
  LONG status = PlxCreatePolicyVar(var.put());
  if (status != 0) return status;
  status = PlxSetOID(var.get(), oid);
  if (status == 0) status = PolicyGet(module, var.get());
  if (status != 0) return status;
  *variable = var.release();
  return kPolicyOk;
}

// The default is used for a variable that was fetched but yields no integer. When the fetch itself
// fails, the function returns before writing *value.
LONG ReadPolicyInt(HANDLE module, const char* oid, LONG* value, LONG defaultValue) {
  unique_plx_object var;
  LONG status = ReadPolicyVar(module, oid, var.put());
  if (status != 0) return status;
  LONG read = 0;
  status = PlxGetInt(var.get(), &read);
  *value = status == 0 ? read : defaultValue;
  return status;
}

// The default text covers a failed fetch as well as a failed conversion. The failure status is
// still returned with it, so a caller can tell a default from a policy value.
LONG ReadPolicyText(HANDLE module, const char* oid, void* buffer, DWORD size, const void* defaultText, bool wide) {
  unique_plx_object var;
  LONG status = ReadPolicyVar(module, oid, var.put());
  if (status == 0) {
    status = wide ? PlxGetStringW(var.get(), static_cast<wchar_t*>(buffer), size)
                  : PlxGetStringA(var.get(), static_cast<char*>(buffer), size);
    var.reset();
    // A value that is too long is reported as such and not replaced by the default.
    if (status == 0 || status == kPlxBufferTooSmall) return status;
  }
  // Any other failure: the default text, cut to the buffer.
  if (size == 0) return kPlxBufferTooSmall;
  const bool fit =
      wide ? CopyToBuffer(defaultText != nullptr ? static_cast<const wchar_t*>(defaultText) : L"",
                          static_cast<wchar_t*>(buffer), size)
           : CopyToBuffer(defaultText != nullptr ? static_cast<const char*>(defaultText) : "",
                          static_cast<char*>(buffer), size);
  // A default that had to be cut returns kPlxBufferTooSmall, which takes the place of the earlier
  // failure status.
  return fit ? status : kPlxBufferTooSmall;
}

// Works on a new variable without reading the present value first. The value and the OID must both
// be in place before PolicySet packs the variable; the first step that fails ends the sequence
// with its status.
LONG WritePolicyInt(HANDLE module, const char* oid, LONG value) {
  unique_plx_object var;
  LONG status = PlxCreatePolicyVar(var.put());
  if (status != 0) return status;
  PlxValue typed{kPlxTypeInteger, value};
  status = PlxSetValue(var.get(), &typed);
  if (status == 0) {
    status = PlxSetOID(var.get(), oid);
    if (status == 0) status = PolicySet(module, var.get());
  }
  return status;
}

// Unlike PolicyGet, this does not check that PolicyApiInitialize ran. With `answer` given, the
// sent message itself is handed over, to be read for its response and then deleted by the caller;
// without it the message is deleted here.
LONG SendToPolicyManager(HANDLE module, DWORD messageId, const void* data, DWORD size, HANDLE* answer) {
  if (answer != nullptr) *answer = nullptr;
  HANDLE manager = PolicyManagerOid();
  if (manager == nullptr) return kPolicyNoManagerOid;
  unique_kavo_message message(KAVOCreateMessage(messageId));
  if (message.get() == nullptr) return kPolicyNoMemory;
  // A request without data, such as the one from PolicyUnsubscribeAll, goes out with no data set.
  if (size != 0) {
    DWORD busStatus = KAVOSetMessageData(message.get(), data, size);
    if (!KavoSucceeded(busStatus)) return AsStatus(busStatus);
  }
  DWORD busStatus = KAVOSendMessage(module, manager, message.get(), kPolicyRequestTimeoutMs);
  if (busStatus != kKavoOk) return AsStatus(busStatus);
  if (answer != nullptr) *answer = message.release();
  return kPolicyOk;
}

LONG PolicySubscribe(HANDLE module, HANDLE oid) {
  if (!g_policyApiInitialized) return kPolicyNotInitialized;
  const void* packed = nullptr;
  LONG status = BndGetPackedOID(oid, &packed);
  // A status of -3 is tolerated as long as a packed OID came with it; otherwise the next line
  // returns it.
  if (status != 0 && status != -3) return status;
  if (packed == nullptr) return status != 0 ? status : -1;  // nothing to send
  LONG size = BndGetPackedOIDSize(packed);
  if (size < 0) return size;
  return SendToPolicyManager(module, POLICY_SUBSCRIBE_REQUEST, packed, static_cast<DWORD>(size), nullptr);
}

LONG PolicyUnsubscribeAll(HANDLE module) {
  if (!g_policyApiInitialized) return kPolicyNotInitialized;
  return SendToPolicyManager(module, POLICY_UNSUBSCRIBE_REQUEST, nullptr, 0, nullptr);
}

// Only positions the iterator; PlxGetNextChange reads the entries. The iterator borrows the
// message handle, so the message must outlive the walk.
LONG PlxGetFirstChange(HANDLE message, PolicyChangeIterator* iterator) {
  if (!g_policyApiInitialized) return kPolicyNotInitialized;
  if (KAVOGetMessageID(message) != POLICY_CHANGED_NOTICE) return kPolicyNotANotice;
  iterator->message = message;
  iterator->offset = 6;  // a 32-bit value and a 16-bit count, not used
  return kPolicyOk;
}

LONG PlxGetNextChange(PolicyChangeIterator* iterator, HANDLE oid) {
  LONG size = KAVOGetMessageDataSize(iterator->message);
  const uint8_t* data = static_cast<const uint8_t*>(KAVOGetMessageDataBuffer(iterator->message));
  // The normal end of the list gives the same code as damaged data, so callers cannot tell the two
  // apart by it.
  if (size < 0 || data == nullptr || iterator->offset >= static_cast<DWORD>(size)) return kPolicyShortAnswer;
  // An entry: a 16-bit value, then the packed OID (16-bit count n, n 32-bit
  // values). One that does not fit in the data ends the walk.
  DWORD left = static_cast<DWORD>(size) - iterator->offset;
  // The 16-bit value and the count take 4 bytes, which must be there before the count is read.
  if (left < 4) return kPolicyShortAnswer;
  const uint8_t* entry = data + iterator->offset;
  DWORD count = static_cast<DWORD>(entry[2]) | (static_cast<DWORD>(entry[3]) << 8);
  // A count of 7 gives 32 bytes. The largest count, 65535, gives 262144, so the sum cannot
  // overflow.
  DWORD entrySize = 4 + 4 * count;
  if (entrySize > left) return kPolicyShortAnswer;
  // Advances before the OID is stored, so an entry the library refuses is passed over by the next
  // call instead of being read again.
  iterator->offset += entrySize;
  return BndSetOidFromPackedData(oid, entry + 2);
}

// Goes over the fields twice, first to add up the size and then to write. The writers do not check
// bounds, so a field added or changed in one pass must be changed in the other too. With all texts
// null and no parameters the size is 38 bytes, or 42 with the trailer.
bool PackAlertRecord(const AlertRecord& record, std::vector<uint8_t>& packed) {
  if (record.tag != kAlertTag && record.tag != kAlertTagWithTrailer) return false;
  // A null array counts as no parameters whatever paramCount says, and that zero is also what gets
  // written.
  uint16_t paramCount = record.params != nullptr ? record.paramCount : 0;
  size_t size = 2 + TextSize(record.originOid) + TextSize(record.originText) + 2 + 2 + TextSize(record.extraText1) +
                TextSize(record.extraText2) + 2;
  for (uint16_t i = 0; i < paramCount; ++i) size += TextSize(record.params[i]);
  size += TextSize(record.extraText3) + 2 + TextSize(record.extraText4) + TextSize(record.extraText5);
  if (record.tag == kAlertTagWithTrailer) size += 4;

  packed.assign(size, 0);
  size_t at = 0;
  PutU16(packed, at, record.tag);
  PutText(packed, at, record.originOid);
  PutText(packed, at, record.originText);
  PutU16(packed, at, record.alertCode);
  PutU16(packed, at, record.severity);
  PutText(packed, at, record.extraText1);
  PutText(packed, at, record.extraText2);
  PutU16(packed, at, paramCount);
  for (uint16_t i = 0; i < paramCount; ++i) PutText(packed, at, record.params[i]);
  PutText(packed, at, record.extraText3);
  PutU16(packed, at, record.extraValue);
  PutText(packed, at, record.extraText4);
  PutText(packed, at, record.extraText5);
  if (record.tag == kAlertTagWithTrailer) PutU32(packed, at, record.trailer);
  return true;
}

// Returns bus codes throughout; a policy library failure while the destination is made becomes
// kKavoGeneralError.
DWORD SendAlertRecord(HANDLE module, const AlertRecord* record, DWORD timeoutMs, int mode) {
  if (module == nullptr || record == nullptr) return kKavoInvalidArg;
  // Both are let go in reverse order: the message is deleted, then the
  // destination closed.
  unique_plx_object destination;
  if (PlxCreatePolicyVar(destination.put()) != 0 || PlxSetOID(destination.get(), kAlertHandlerOid) != 0)
    return kKavoGeneralError;
  DWORD status;
  unique_kavo_message message;
  {
    std::vector<uint8_t> packed;
    bool ok = false;
    try {
      ok = PackAlertRecord(*record, packed);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok) message.reset(KAVOCreateMessage(ALERT_REQUEST));
    // An unknown tag, a failed allocation and a message that could not be created all end with the
    // same code.
    if (!ok || !message) {
      status = kKavoNoMemory;
    } else {
      status = KAVOSetMessageData(message.get(), packed.data(), static_cast<DWORD>(packed.size()));
    }
  }
  if (message && KavoSucceeded(status)) {
    // The mode is looked at only once the message is ready; an unknown one sends nothing.
    if (mode == kAlertSendAndWait)
      status = KAVOSendMessage(module, destination.get(), message.get(), timeoutMs);
    else if (mode == kAlertPost)
      status = KAVOPostMessage(module, destination.get(), message.get(), timeoutMs);
    else
      status = kKavoGeneralError;
  }
  return status;
}

// Asks for the length first, without a buffer, and then for the text. `text` is assigned only on
// success, which KavoMessage::GetSenderOid relies on to return an empty sender.
bool ReadShortOidText(HANDLE oid, std::string& text) {
  const LONG length = PlxGetOID(oid, nullptr, 0);
  // 255 characters and the terminator just fill the 256-byte buffer.
  if (length < 1 || length > 255) return false;
  char buffer[256] = {};
  if (PlxGetOID(oid, buffer, sizeof buffer) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  text = buffer;
  return true;
}
