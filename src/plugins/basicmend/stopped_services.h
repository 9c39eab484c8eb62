// The services the plug-in stopped and has not started again, kept in the
// registry so that they outlive the host: a host killed between IU_PreUpdate
// and IU_PostUpdate loses the slots in its memory, and the next update, which
// finds those services stopped, would otherwise never start them.
#pragma once
#include <string>

namespace basicmend {

// HKLM\Software\Varnok\Zelmar\basicmend\Stopped services: one string value per
// service, named after it, holding the INI file and section of the update
// that stopped it.
inline constexpr const char* kStoppedServicesKey = "Software\\Varnok\\Zelmar\\basicmend\\Stopped services";

// Records `service` as stopped by the update of `ini`'s `section`. False, with
// a line in the service log, when the record cannot be written.
bool RecordStop(const std::string& service, const char* ini, const char* section);

// An earlier update stopped `service` and did not start it again.
bool IsStopRecorded(const std::string& service);

// Removes the record of `service`, if any.
void ForgetStop(const std::string& service);

}  // namespace basicmend
