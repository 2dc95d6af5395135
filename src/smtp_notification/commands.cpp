#include "smtp_notification/commands.hpp"

#include "device_access/device_command.hpp"
#include "smtp_notification/smtp_notification.hpp"

namespace kalvenor::smtp_notification {

void register_smtp_notification_commands(CommandTable& table) {
  table.async("send_smtp_notification", {"request"}, [](SendSmtpNotificationRequest request) {
    return device_access::await_blocking_job(BlockingFamily::Service, [request = std::move(request)]() mutable {
      return send_smtp_notification(std::move(request));
    });
  });
}

}  // namespace kalvenor::smtp_notification
