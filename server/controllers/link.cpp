/*
 * Builds the controller link around one set of state and hands it to each server. The UDP reader,
 * the GPRS server and the gateway server all work with the same DvsPacketList, and commands go out
 * through sender_, which shares the cache and the connection registries with them. The servers'
 * contexts refer to members of the link, so the link has to outlive whatever its make_ methods
 * return. SendLock is the service's own mutex.
 */
#include "controllers/link.h"

#include "core/service.h"

namespace orvalis {
namespace {

LinkDeps deps_of(ZUDOZirove& service, std::shared_ptr<GsmClients> gsm_clients) {
  return LinkDeps{
      .logs = service.logs(),
      .SendLock = service.SendLock,
      .DvsPacketList = service.DvsPacketList,
      .EventQueue = service.EventQueue,
      .IpTable = service.IpTable,
      .main_loop = service.main_loop(),
      // References into the service: start-up reads the settings and the
      // machine key after the link is made and before anything sends.
      .cipher = CipherSetting{service.EncryptionOn, service.machinekey()},
      .builtin_key_a = service.builtin_key_a(),
      .gsm_clients = std::move(gsm_clients),
      .adapters = &service.adapters(),
      // Until start-up has made the shared state, and for good in the
      // wrong-password mode, a modem has nobody to talk to.
      .gprs_ready = [&service] { return service.SharedStateReady(); },
  };
}

}  // namespace

// The later initialisers read deps_, since the parameter has been moved from. sender_ is built
// from the cache and the registries, so these have to be constructed first. Without a shared
// registry the link makes its own, so *gsm_clients_ is valid either way.
ControllerLink::ControllerLink(LinkDeps deps)
    : deps_(std::move(deps)),
      gsm_clients_(deps_.gsm_clients ? deps_.gsm_clients : std::make_shared<GsmClients>()),
      sender_(SendPaths{cache_, gateway_dvs_, *gsm_clients_, gateway_clients_, deps_.adapters}, deps_.cipher, deps_.logs,
              deps_.tcp_write_limit, deps_.clock) {}

ControllerLink::ControllerLink(ZUDOZirove& service, std::shared_ptr<GsmClients> gsm_clients)
    : ControllerLink(deps_of(service, std::move(gsm_clients))) {}

std::unique_ptr<UdpReader> ControllerLink::make_udp_reader(uint16_t port, std::string bind_address) {
  UdpReaderContext ctx{
      .main_loop = deps_.main_loop,
      .logs = deps_.logs,
      .SendLock = deps_.SendLock,
      .sender = sender_,
      .cache = cache_,
      .gsm_clients = *gsm_clients_,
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

std::unique_ptr<GprsServer> ControllerLink::make_gprs_server(TcpServerOptions options) {
  // The steady clock is left at the context's default, so a change of the wall clock does not
  // touch the times by which silent modems expire.
  GprsServerContext ctx{
      .cache = cache_,
      .gsm_clients = *gsm_clients_,
      .EventQueue = deps_.EventQueue,
      .DvsPacketList = deps_.DvsPacketList,
      .cipher = deps_.cipher,
      .builtin_key_a = deps_.builtin_key_a,
      .write_limit = deps_.tcp_write_limit,
      .ready = deps_.gprs_ready,
      .now = deps_.clock.wall,
  };
  return std::make_unique<GprsServer>(std::move(ctx), std::move(options));
}

std::unique_ptr<GatewayServer> ControllerLink::make_gateway_server(TcpServerOptions options) {
  GatewayServerContext ctx{
      .logs = deps_.logs,
      .SendLock = deps_.SendLock,
      .gateway_clients = gateway_clients_,
      .DvsPacketList = deps_.DvsPacketList,
      .write_limit = deps_.tcp_write_limit,
  };
  return std::make_unique<GatewayServer>(std::move(ctx), std::move(options));
}

void ControllerLink::say_bye_to_gateways() {
  // Qualified because the bare name would find this method, which takes no arguments. The call
  // takes SendLock, so the caller must not hold it already.
  orvalis::say_bye_to_gateways(deps_.SendLock, gateway_clients_, deps_.tcp_write_limit);
}

ControllerSend send_through_link(ControllerLink& link) {
  // The returned function keeps a reference to the link and must not be called once the link is
  // gone. It locks SendLock for each call, so calling it with that lock held would deadlock.
  return [&link](std::string_view device_id, std::string_view payload) {
    std::lock_guard lock(link.SendLock());
    link.sender().send_to_dvs(device_id, payload, false, DVS_DEFAULT_PORT, false, false);
  };
}

}  // namespace orvalis
