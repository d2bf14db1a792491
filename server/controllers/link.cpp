#include "controllers/link.h"

#include "core/service.h"

namespace orvalis {
namespace {

LinkDeps deps_of(ZUDOZirove& service) {
  return LinkDeps{
      .logs = service.logs(),
      .SendLock = service.SendLock,
      .DvsPacketList = service.DvsPacketList,
      .EventQueue = service.EventQueue,
      .IpTable = service.IpTable,
      .main_loop = service.main_loop(),
      // References into the service: start-up reads the settings and the
      // machine key after the link is made and before anything sends.
      .cipher = CipherSetting{service.settings().EncryptionOn, service.machinekey()},
      .builtin_key_a = service.builtin_key_a(),
  };
}

}  // namespace

ControllerLink::ControllerLink(LinkDeps deps)
    : deps_(std::move(deps)),
      sender_(SendPaths{cache_, gateway_dvs_, gsm_clients_, gateway_clients_}, deps_.cipher, deps_.logs,
              deps_.tcp_write_limit, deps_.clock) {}

ControllerLink::ControllerLink(ZUDOZirove& service) : ControllerLink(deps_of(service)) {}

std::unique_ptr<UdpReader> ControllerLink::make_udp_reader(uint16_t port, std::string bind_address) {
  UdpReaderContext ctx{
      .main_loop = deps_.main_loop,
      .logs = deps_.logs,
      .SendLock = deps_.SendLock,
      .sender = sender_,
      .cache = cache_,
      .gsm_clients = gsm_clients_,
      .EventQueue = deps_.EventQueue,
      .DvsPacketList = deps_.DvsPacketList,
      .IpTable = deps_.IpTable,
      .UdpLastTime = UdpLastTime,
      .cipher = deps_.cipher,
      .builtin_key_a = deps_.builtin_key_a,
      .controller_port = deps_.controller_port,
      .now = deps_.clock.wall,
  };
  return std::make_unique<UdpReader>(std::move(ctx), port, std::move(bind_address));
}

ControllerSend send_through_link(ControllerLink& link) {
  return [&link](std::string_view device_id, std::string_view payload) {
    std::lock_guard lock(link.SendLock());
    link.sender().send_to_dvs(device_id, payload, false, DVS_DEFAULT_PORT, false, false);
  };
}

}  // namespace orvalis
