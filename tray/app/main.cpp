// Orvadock: the tray agent of the Orvalis service.
//
//   Orvadock [--home DIR] [--json-port N] [--web-port N] [--show-menu]
//
// --home names the folder of orvadock.ini and watchdog.log (default: the
// program's folder); the ports are those of the service's JSON API (7713) and
// administration web interface (8075) on this machine.

#include <curl/curl.h>

#include <QApplication>
#include <QDBusConnection>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "core/program_folder.h"
#include "tray_agent.h"

namespace {

bool port_option(const std::vector<std::string>& args, size_t& i, const char* name, uint16_t& port) {
  if (args[i] != name) return false;
  if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a port");
  const std::string& text = args[++i];
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    throw std::invalid_argument(std::string(name) + ": not a port: " + text);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Closing an information box must not end the program: only "Закрыть" does.
  QApplication::setQuitOnLastWindowClosed(false);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  orvadock::AgentOptions options;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    options.home = orvalis::program_folder(args);
    for (size_t i = 0; i < args.size(); ++i) {
      if (port_option(args, i, "--json-port", options.json_port)) continue;
      if (port_option(args, i, "--web-port", options.web_port)) continue;
      if (args[i] == "--show-menu") options.show_menu = true;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvadock: %s\n", e.what());
    return 2;
  }

  int result = 0;
  {
    orvadock::TrayAgent agent(options, QDBusConnection::systemBus());
    result = QApplication::exec();
  }
  curl_global_cleanup();
  return result;
}
