#pragma once
// The service's registration with systemd: the unit QELServer.service that
// --install writes and --uninstall removes, and the readiness notices the
// running service sends to the service manager.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr std::string_view kServiceName = "QELServer";
inline constexpr std::string_view kUnitFileName = "QELServer.service";
// Where an administrator's units live; the place --install writes to.
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemctl = "/bin/systemctl";

// Installing or removing the unit failed; the message says what went wrong.
class ServiceInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when this machine was booted with systemd, so systemctl can reach it.
bool systemd_is_running();

// The unit text. `executable` and `home` are made absolute; an empty `home`
// leaves --home out, so the service uses its executable's folder. Throws
// std::invalid_argument for a path holding a control character, which a
// unit file cannot carry.
std::string systemd_unit_text(const std::filesystem::path& executable, const std::filesystem::path& home);

// Writes <unit_dir>/QELServer.service, replacing an older one atomically.
// With `run_systemctl`, then has systemd reload its units and enables the
// service, so it starts at boot. Throws ServiceInstallError.
void install_service(const std::filesystem::path& unit_dir, const std::filesystem::path& executable,
                     const std::filesystem::path& home, bool run_systemctl,
                     const std::filesystem::path& systemctl = kSystemctl);

// With `run_systemctl` disables the service first; removes the unit file and
// then has systemd reload its units. A running service keeps running until it
// is stopped. Throws ServiceInstallError, also when the unit is not installed.
void uninstall_service(const std::filesystem::path& unit_dir, bool run_systemctl,
                       const std::filesystem::path& systemctl = kSystemctl);

// Sends `state` ("READY=1" once start-up has finished, "STOPPING=1" when the
// stop begins) to the service manager through the socket named by
// NOTIFY_SOCKET. Without that variable (run by hand, --console) it does
// nothing. True when the notice was sent; never throws.
bool notify_systemd(std::string_view state) noexcept;

}  // namespace orvalis
