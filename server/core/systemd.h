#pragma once
// The service's registration with systemd: the unit QELServer.service that
// --install writes and --uninstall removes, the system user it runs as, and
// the readiness notices the running service sends to the service manager.
//
// The service runs as a system user of its own, never as root, with the one
// privilege it needs beyond that user's: CAP_NET_RAW, for raw Ethernet frames.
// It is in group dialout for the USB serial adapters. --install makes the
// user when absent and gives it the program folder, which the service writes
// (logs, settings, queue files); --uninstall leaves the user, whose files may
// outlive the unit.

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

inline constexpr std::string_view kServiceName = "QELServer";
inline constexpr std::string_view kUnitFileName = "QELServer.service";
// Where an administrator's units live; the place --install writes to.
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kSystemctl = "/bin/systemctl";
// The system user the installed service runs as.
inline constexpr std::string_view kServiceUser = "orvalis";
inline constexpr std::string_view kUseradd = "/usr/sbin/useradd";

// Installing or removing the unit failed; the message says what went wrong.
class ServiceInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when this machine was booted with systemd, so systemctl can reach it.
bool systemd_is_running();

// The unit text, running the service as `user`. `executable` and `home` are
// made absolute; an empty `home` leaves --home out, so the service uses its
// executable's folder. Throws std::invalid_argument for a path holding a
// control character, which a unit file cannot carry, and for a user name that
// is not a plain one (lower-case letters, digits, "_" and "-", not starting
// with a digit or "-", at most 32 characters).
std::string systemd_unit_text(const std::filesystem::path& executable, const std::filesystem::path& home,
                              std::string_view user = kServiceUser);

// Writes <unit_dir>/QELServer.service, replacing an older one atomically.
// With `run_systemctl`, then has systemd reload its units and enables the
// service, so it starts at boot. Throws ServiceInstallError.
void install_service(const std::filesystem::path& unit_dir, const std::filesystem::path& executable,
                     const std::filesystem::path& home, bool run_systemctl,
                     const std::filesystem::path& systemctl = kSystemctl, std::string_view user = kServiceUser);

struct ServiceAccount {
  uid_t uid;
  gid_t gid;  // the user's own group
};

// The system user `user`, made when absent: a system account with a group of
// its own, no home folder and no login shell. Throws ServiceInstallError when
// it cannot be made or the name is not a plain one.
ServiceAccount ensure_service_user(std::string_view user, const std::filesystem::path& useradd = kUseradd);

// Gives `folder` and everything in it to `account`, making the folder when it
// is absent. Left with their owners: whatever `keep` names and all below it
// (the database folder, whose files the database server's own user writes;
// the program file, which the service must not be able to change) and
// symbolic links, which are not followed. The folders on the way to a kept
// folder inside `folder` let others pass through (search permission), so that
// the database server's user still reaches its files. Throws
// ServiceInstallError.
void give_program_folder(const std::filesystem::path& folder, const ServiceAccount& account,
                         const std::vector<std::filesystem::path>& keep);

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
