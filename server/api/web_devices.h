#pragma once
// The device pages of the administration interface: the table of cached
// controllers ("/dvs") with the GPRS connections of unregistered controllers
// and the USB bus adapters, the actions on one controller ("/dvsaction"), its
// firmware version ("/getfwv"), the firmware upload ("/updatedvs") and the
// upload's progress ("/updateinfo").
//
// Every text from the database, a controller or a client is HTML-escaped
// where it enters a page, and written as a script string only after it has
// been escaped for one. Bare answers go as text/plain, so no answer text
// becomes markup.
//
// An upload is bounded (kFirmwareBodyLimit), parsed byte for byte, and its
// file saved inside webtemp under a name the server makes, so no client name
// reaches the file system and two uploads never share a file. The update
// starts through FirmwareUploads, which reserves the one update under its
// lock: of two uploads that arrive together one starts, the other is sent
// back to the device page and its file removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/web_admin.h"
#include "controllers/bus_adapters.h"
#include "controllers/device_cache.h"
#include "controllers/firmware.h"
#include "controllers/link.h"
#include "controllers/pending.h"

namespace orvalis {

class DeviceActions;
class SyncSubsystem;

// Firmware containers are some hundred KB; the cap keeps a hostile or broken
// client from making the server hold gigabytes.
inline constexpr uint64_t kFirmwareBodyLimit = 16 * 1024 * 1024;

// How long "/getfwv" waits for the controller's version, and how often it
// looks.
inline constexpr std::chrono::milliseconds kVersionWait{3000};
inline constexpr std::chrono::milliseconds kVersionPoll{100};

// ---------------------------------------------------------------- multipart

// Takes the first part off a multipart body. `Boundary` is the whole
// delimiter ("--" + the boundary), `ARequest` the text from the first
// delimiter on. Only when the text starts with the delimiter and holds the
// closing one ("--" after it) later: `AHeader` gets the part's header lines,
// each "Name: value" rewritten as "Name=value" with both sides trimmed,
// `Data` the part's content (everything after the first blank line, CR LF
// and all), and the result is the rest from the next delimiter on.
// Otherwise all three are empty. Binary-safe: no byte is special but those of
// the delimiters and the CR LF around them.
std::string ReadMultipartRequest(std::string_view Boundary, std::string_view ARequest,
                                 std::vector<std::string>& AHeader, std::string& Data);

// "a=b; c=\"d\"": the pieces between ";" as name and value, leading blanks
// skipped; surrounding quotes removed with `unquote`, kept without. A piece
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view text, bool unquote);

// The file name of an upload without its folders (cut at "/" and "\");
// nothing when what remains is "", "." or "..".
std::optional<std::string> plain_file_name(std::string_view name);

// The firmware file of an upload body: the last part with a Content-Type
// header and content whose disposition names the field "firmware" and a
// file name ending in ".fwm" (that letter case) that is a plain name.
struct FirmwarePart {
  std::string file_name;  // the client's, without folders
  std::string data;
};
std::optional<FirmwarePart> firmware_part(std::string_view boundary, std::string_view body);

// ---------------------------------------------------------------- the pages

// One GPRS connection as the device page lists it.
struct GprsRow {
  std::string key;  // the device id, or "NEW" before the first packet
  std::string clIP;
  std::chrono::system_clock::time_point contime{};
  uint32_t tag = 0;
};

struct DevicePagesDeps {
  DeviceCache& cache;
  // send_to_dvs on port 7715 under SendLock.
  ControllerSend send;
  // The service console of one controller (DeviceActions::makeaction).
  std::function<std::string(std::string_view dvs, std::string_view com)> makeaction;
  std::function<int64_t()> MaxUpdateId;
  std::chrono::system_clock::time_point StartTime{};
  std::function<std::vector<GprsRow>()> gprs_clients = [] { return std::vector<GprsRow>{}; };
  std::function<std::vector<TComConnect>()> bus_adapters = [] { return std::vector<TComConnect>{}; };
  FirmwareState& firmware;
  // FirmwareUploads::start of a file in `webtemp`.
  std::function<FirmwareStart(std::string_view file_name, std::string_view device)> start_update;
  std::filesystem::path webtemp;
  // Packet stamps and the clock a controller is set to.
  LocalClock clock = {};
  // The version query's wait: the time, and a pause that ends early when
  // the request's stop is requested.
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds, const std::stop_token&)> pause = {};
  // The name an upload is saved under in webtemp.
  std::function<std::string()> upload_name = {};
};

class DevicePages {
 public:
  explicit DevicePages(DevicePagesDeps deps);

  // "/dvs": the page body, sorted as the raw query asks ("sortby=mac",
  // "sortby=ip", else by name).
  WebAnswer dvs(const WebRequest& request, const std::string& header) const;
  // "/dvsaction": act 1 clock and status, 2 test signal, 3 service command
  // `com`, 4 clear the error field, 5 restart.
  WebAnswer dvsaction(const WebRequest& request) const;
  // "/getfwv": the version the controller reports within kVersionWait,
  // "Timeout", or "Error" for a malformed id.
  WebAnswer getfwv(const WebRequest& request) const;
  // "/updatedvs": the upload page, an upload that starts an update (the
  // progress page), or a redirect to "/dvs".
  WebAnswer updatedvs(const WebRequest& request, const std::string& header) const;
  // "/updateinfo": the running update's percentage, "100" after a good one,
  // "ERROR: " + the failure, or "stop".
  WebAnswer updateinfo(const WebRequest& request) const;

 private:
  WebAnswer upload(const WebRequest& request, const std::string& dvs) const;

  DevicePagesDeps deps_;
};

// Adds "/dvs", "/dvsaction", "/getfwv", "/updatedvs" (with its own body
// limit) and "/updateinfo" to the table.
void add_device_pages(WebAdmin& admin, DevicePagesDeps deps);

// The deps of the running service: its link and cache, console, update
// figures, GPRS connections, bus adapters and firmware uploads.
DevicePagesDeps device_pages_deps(ZUDOZirove& service, ControllerLink& link, PendingOperations& pending,
                                  SyncSubsystem& sync, BusAdapters& bus, DeviceActions& actions,
                                  FirmwareUploads& uploads);

}  // namespace orvalis
