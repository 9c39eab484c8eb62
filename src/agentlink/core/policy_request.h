// Requests to the agent's policy manager and alert handler over the message
// bus: get, set, subscribe, the change-notice walk, and alert records.
//
// Status values of this layer (signed 32 bits): 0 success and the kPolicy*
// values below; any other value is passed on from the bus or the policy
// library unchanged.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char kPolicyManagerOid[] = "1.3.6.1.4.1.7193.11.1.15";
constexpr const char kAlertHandlerOid[] = "1.3.6.1.4.1.7193.11.1.18";
constexpr DWORD kPolicyRequestTimeoutMs = 15000;

constexpr DWORD POLICY_GET_REQUEST = 0x24030001;
constexpr DWORD POLICY_SET_REQUEST = 0x24030002;
constexpr DWORD POLICY_SUBSCRIBE_REQUEST = 0x24030005;
constexpr DWORD POLICY_UNSUBSCRIBE_REQUEST = 0x24030006;
constexpr DWORD POLICY_CHANGED_NOTICE = 0x24030007;
constexpr DWORD ALERT_REQUEST = 0x24060000;

constexpr LONG kPolicyOk = 0;
constexpr LONG kPolicyNotInitialized = -11;
constexpr LONG kPolicyNoManagerOid = -509;
constexpr LONG kPolicyShortAnswer = -9;      // answer shorter than 4 bytes, or no further notice entry
constexpr LONG kPolicyNoMemory = -4;
constexpr LONG kPolicyNotANotice = -8;
constexpr LONG kPolicyBadSetAnswer = -503;   // set answer not exactly 4 bytes
constexpr LONG kPolicyNoSuchVariable = -508; // the policy manager's status for a missing variable

// Sets the process-wide initialised flag (never cleared). The argument is ignored.
LONG PolicyApiInitialize(void* ignored);

// Fills `variable` (a policy variable with its OID set) from the policy manager.
LONG PolicyGet(HANDLE module, HANDLE variable);
// Stores `variable` in the policy manager.
LONG PolicySet(HANDLE module, HANDLE variable);
// Creates a variable for `oid` and gets it. On success the caller owns *variable
// and closes it with PlxClose; on failure *variable is null.
LONG ReadPolicyVar(HANDLE module, const char* oid, HANDLE* variable);
// Reads an integer. When the value cannot be taken from the variable *value is
// `defaultValue`; when the variable cannot be read *value is untouched.
LONG ReadPolicyInt(HANDLE module, const char* oid, LONG* value, LONG defaultValue);
// Reads a text into `buffer` of `size` characters (wide: wchar_t, else char).
// 0 and -2 (buffer too small) as the library gives them; any other error copies
// `defaultText` (bounded by size, always terminated) and returns that error, or
// -2 when the default had to be cut. With size 0 nothing is written.
LONG ReadPolicyText(HANDLE module, const char* oid, void* buffer, DWORD size, const void* defaultText,
                    bool wide);
// Writes an integer variable.
LONG WritePolicyInt(HANDLE module, const char* oid, LONG value);
// Sends one message to the policy manager (15 s). With `answer` given the
// message is handed to the caller after a successful send, who deletes it with
// KAVODeleteMessage. 0 on success, else the bus status.
LONG SendToPolicyManager(HANDLE module, DWORD messageId, const void* data, DWORD size, HANDLE* answer);
// Asks to be told when the variable of `oid` (an OID object) changes.
LONG PolicySubscribe(HANDLE module, HANDLE oid);
// Drops every subscription of the module.
LONG PolicyUnsubscribeAll(HANDLE module);

// A cursor over the entries of one POLICY_CHANGED_NOTICE.
struct PolicyChangeIterator {
  HANDLE message = nullptr;
  DWORD offset = 0;  // byte offset of the next entry in the message data
};
// Begins the walk: -11 not initialised, -8 not a change notice.
LONG PlxGetFirstChange(HANDLE message, PolicyChangeIterator* iterator);
// Fills `oid` (an OID object) with the next changed OID. -9 when no complete
// entry is left.
LONG PlxGetNextChange(PolicyChangeIterator* iterator, HANDLE oid);

// The text of an OID object (PlxGetOID) of 1 to 255 characters, read into a
// buffer of 256; false, `text` unchanged, for a longer or empty one or a
// failed read.
bool ReadShortOidText(HANDLE oid, std::string& text);

// An alert as handed to SendAlertRecord.
constexpr uint16_t kAlertTag = 42;
constexpr uint16_t kAlertTagWithTrailer = 46;
struct AlertRecord {
  uint16_t tag = kAlertTag;             // 42, or 46 with the trailer; others are refused
  const char* originOid = nullptr;
  const char* originText = nullptr;
  uint16_t alertCode = 0;
  uint16_t severity = 1;                // 1 to 5
  const char* extraText1 = nullptr;
  const char* extraText2 = nullptr;
  uint16_t paramCount = 0;
  const char* const* params = nullptr;  // null when there are none
  const char* extraText3 = nullptr;
  uint16_t extraValue = 0;
  const char* extraText4 = nullptr;
  const char* extraText5 = nullptr;
  uint32_t trailer = 0;                 // only packed for tag 46
};
// The packed form (little-endian, no padding; each text as a 32-bit length
// including the NUL and its bytes, a null text as length 0). false for a
// refused tag.
bool PackAlertRecord(const AlertRecord& record, std::vector<uint8_t>& packed);

constexpr int kAlertSendAndWait = 0;
constexpr int kAlertPost = 1;
// Sends (mode 0, waiting up to timeoutMs) or posts (mode 1) an alert to the
// alert handler. Returns the bus status; 0x84000003 for a null module or
// record, 0x84000001 no destination or unknown mode, 0x84000004 a refused tag,
// no memory or no message.
DWORD SendAlertRecord(HANDLE module, const AlertRecord* record, DWORD timeoutMs, int mode);
