#pragma once
// A network namespace of the test's own, joined to the test's namespace by a
// veth pair: the far end sits in the namespace with the MAC and address the
// test gives (a controller), the near end stays here with an address of its
// own, and a frame sent on the near end arrives only at the far end. Nothing
// the test sends there can leave through the machine's own interfaces.
//
// Names carry the process id and a counter, so that test programs running at
// once do not meet. Making one needs root (CAP_NET_ADMIN) and iproute2; when
// that fails, make() says why and the test skips.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture.h"

extern char** environ;

namespace orvalis::testing {

// Runs `ip` with the arguments, its output discarded; true when it exits 0.
inline bool run_ip(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("ip")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class VethNamespace {
 public:
  struct Options {
    std::string far_mac;  // "00:0b:3c:0a:0b:0c"
    std::string far_ip;   // the far end's address, a /32
    std::string near_ip;  // the near end's address, a /32
  };

  // Null, with the reason in `why_not`, when the namespace cannot be made.
  static std::unique_ptr<VethNamespace> make(const Options& options, std::string& why_not) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::unique_ptr<VethNamespace> ns(new VethNamespace("orvalis-" + tag, "orn" + tag, "orf" + tag));
    if (!run_ip({"netns", "add", ns->name_})) {
      why_not = "cannot create a network namespace (needs root and iproute2)";
      ns->made_namespace_ = false;
      return nullptr;
    }
    const std::string& n = ns->name_;
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", ns->near_, "type", "veth", "peer", "name", ns->far_},
        {"link", "set", ns->far_, "netns", n},
        {"-n", n, "link", "set", ns->far_, "address", options.far_mac},
        {"-n", n, "addr", "add", options.far_ip + "/32", "dev", ns->far_},
        {"-n", n, "link", "set", ns->far_, "up"},
        // A way back to the near end's address, or reverse-path filtering
        // drops what comes from it.
        {"-n", n, "route", "add", options.near_ip + "/32", "dev", ns->far_},
        {"addr", "add", options.near_ip + "/32", "dev", ns->near_},
        {"link", "set", ns->near_, "up"},
    };
    for (const auto& step : steps) {
      if (step[0] == "link" && step[1] == "set" && step[2] == ns->near_) {
        // No IPv6 on the near end: it would only add chatter on the pair.
        std::ofstream("/proc/sys/net/ipv6/conf/" + ns->near_ + "/disable_ipv6") << "1\n";
      }
      if (!run_ip(step)) {
        why_not = "cannot set up the veth pair: ip";
        for (const auto& a : step) why_not += " " + a;
        return nullptr;
      }
    }
    return ns;
  }

  ~VethNamespace() {
    if (made_namespace_) run_ip({"netns", "del", name_});
    // Gone with the namespace as a rule; a pair left half made is removed here.
    run_ip({"link", "del", near_});
  }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& name() const { return name_; }
  // The end in the test's namespace: the adapter the test sends on.
  const std::string& near_end() const { return near_; }

  // A UDP socket inside the namespace, bound to `port` on every address
  // there; -1 when it cannot be made. A socket stays in the namespace it was
  // made in, so a thread of its own joins the namespace to make it and the
  // test reads it from anywhere.
  int udp_socket_inside(uint16_t port) const {
    int fd = -1;
    std::thread([&] {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (!joined) return;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    return fd;
  }

 private:
  VethNamespace(std::string name, std::string near, std::string far)
      : name_(std::move(name)), near_(std::move(near)), far_(std::move(far)) {}

  std::string name_, near_, far_;
  bool made_namespace_ = true;
};

// One datagram that arrived on `fd` and who sent it.
struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

// The next datagram on `fd`; nothing when none comes within `limit`.
inline std::optional<Datagram> receive_datagram(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  Datagram d;
  d.bytes.resize(65536);
  socklen_t from_size = sizeof d.from;
  const ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &from_size);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(n));
  return d;
}

// The real capture library seen through a filter: it lists only the devices
// named, so that a test that sends on "every adapter" can never reach one of
// the machine's own interfaces, and it opens no other device.
class OnlyDevices : public CaptureLibrary {
 public:
  OnlyDevices(std::shared_ptr<CaptureLibrary> real, std::vector<std::string> names)
      : real_(std::move(real)), names_(std::move(names)) {}

  bool available() const override { return real_->available(); }
  std::optional<std::vector<CaptureDevice>> find_all_devices() override {
    auto all = real_->find_all_devices();
    if (!all) return all;
    std::vector<CaptureDevice> kept;
    for (auto& d : *all) {
      if (allowed(d.name)) kept.push_back(std::move(d));
    }
    return kept;
  }
  std::unique_ptr<CaptureAdapter> open(const std::string& name) override {
    return allowed(name) ? real_->open(name) : nullptr;
  }

 private:
  bool allowed(const std::string& name) const {
    for (const auto& n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  std::shared_ptr<CaptureLibrary> real_;
  std::vector<std::string> names_;
};

}  // namespace orvalis::testing
