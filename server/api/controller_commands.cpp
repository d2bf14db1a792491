#include <memory>
#include <string>
#include <utility>

#include "api/commands.h"
#include "controllers/protocol/bus_frame.h"

namespace orvalis::commands {
namespace {

// The bus task that asks a controller on a USB adapter for its version.
constexpr std::string_view BUS_VERSION_REQUEST = "FF01";
// The version request over IP, before its stamp.
constexpr std::string_view VERSION_REQUEST = "BB00";

void getdvsversion(ApiCall& call, const ControllerCommandContext& ctx) {
  const std::string id = call.text("param1");
  if (id.empty()) throw ApiError("invalid parameters");
  if (is_dvs_can(id)) {
    const uint32_t serial = bus_serial_of(id);
    if (!ctx.bus_serial_known || !ctx.bus_serial_known(serial)) throw ApiError("unknown device");
    queue_can_task(call, ctx.can_tasks, serial, std::string(BUS_VERSION_REQUEST), ctx.clock.wall());
    return;
  }
  const std::string task = call.context().Tasks.new_task(0);
  // Recorded before the send, so that the reply always finds it.
  ctx.get_dvs_fw.start({.mac = id, .guid = task});
  if (ctx.send) ctx.send(id, std::string(VERSION_REQUEST) + packet_stamp(ctx.clock));
  call.answer({.answer = "task", .params = task});
}

}  // namespace

void add_controller_commands(JsonApi& api, ControllerCommandContext context) {
  const auto ctx = std::make_shared<const ControllerCommandContext>(std::move(context));
  api.add_command("getdvsversion", JsonApi::Access::checked, [ctx](ApiCall& call) { getdvsversion(call, *ctx); });
}

}  // namespace orvalis::commands
