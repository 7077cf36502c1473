// Hostile settings files and text table files for the service: the settings rules (values never
// hold a quote or a line feed and lie in the first 1024 bytes), the port and reconnect time in
// range, and the eight administrator's texts of the table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text_table.h"
#include "kvtserv/admin_texts.h"
#include "kvtserv/site_settings.h"

namespace {

void CheckValue(const std::optional<std::string>& v) {
  if (!v) return;
  if (v->find_first_of("\"\n") != std::string::npos || v->size() > kvt::kMaxSettingsBytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kvt::SiteSettings s = kvt::ParseSiteSettings(bytes);
  for (const auto* v : {&s.server, &s.port, &s.transport, &s.reconnect_time}) CheckValue(*v);
  if (s.network_control_on != (s.server && s.port && s.transport)) std::abort();
  const uint32_t delay = kvt::ReconnectDelaySeconds(s.reconnect_time);
  if (delay < kvt::kMinReconnectSeconds || delay > kvt::kMaxReconnectSeconds) std::abort();
  (void)kvt::SettingsPort(s.port);
  const kvt::AdminTexts t = kvt::LoadAdminTexts(kor::TextTable::FromBytes(bytes));
  for (const auto* v : {&t.shutdown_header, &t.shutdown, &t.reboot_header, &t.reboot,
                        &t.seconds, &t.cancel, &t.cancel_header, &t.delete_store}) {
    if (*v && (*v)->find_first_of("\"\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
