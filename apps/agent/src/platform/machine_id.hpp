#pragma once
// The identity of this machine, for the keystore's machine key.
#include <optional>
#include <string>

namespace platform {

// The systemd/D-Bus machine id (/etc/machine-id, then /var/lib/dbus/machine-id), trimmed;
// nothing when neither holds one.
std::optional<std::string> machine_id();

// The host name from the kernel; nothing when it is unavailable or empty.
std::optional<std::string> host_name();

}  // namespace platform
