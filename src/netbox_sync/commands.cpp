#include "netbox_sync/commands.hpp"

#include "device_access/device_command.hpp"
#include "netbox_sync/netbox_sync.hpp"

namespace kalvenor::netbox_sync {

void register_netbox_sync_commands(CommandTable& table) {
  // Both wait on the blocking pool's HTTP share: a slow NetBox holds one slot, never the command workers.
  table.async("sync_netbox", {"request"}, [](NetBoxSyncRequest request) {
    return device_access::await_blocking_job(BlockingFamily::Http,
                                             [request = std::move(request)] { return sync_netbox_devices(request); });
  });
  table.async("get_netbox_config", {"request"}, [](NetBoxConfigRequest request) {
    return device_access::await_blocking_job(
        BlockingFamily::Http, [request = std::move(request)] { return get_netbox_device_config(request); });
  });
}

}  // namespace kalvenor::netbox_sync
