/*
 * Converts the service status and service configuration records to JSON objects with fixed keys,
 * and back. Reading goes through two helpers that never throw. A number field is taken only when
 * it is an unsigned integer that fits 32 bits, and a text field only when it is a string. Anything
 * else gives that field's fallback, so a partial or foreign message still yields a complete
 * record.
 */
#include "platform/win32/service_status_json.h"

namespace win32 {
namespace {

// Returns fallback for a non-object, a missing key, a negative or fractional value, or a value
// above 32 bits; 4294967296, for example, gives the fallback instead of wrapping to 0.
uint32_t Number(const nlohmann::json& j, const char* key, uint32_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return fallback;
  const uint64_t v = it->get<uint64_t>();
  return v > 0xFFFFFFFFu ? fallback : static_cast<uint32_t>(v);
}

// Returns an empty string when the key is missing or holds something other than a string; a number
// is never turned into text.
std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

nlohmann::json StatusToJson(const ServiceStatus& s) {
  return {{"type", s.service_type},      {"state", s.current_state},
          {"accepted", s.controls_accepted}, {"exit_code", s.exit_code},
          {"service_exit_code", s.service_exit_code}, {"check_point", s.check_point},
          {"wait_hint", s.wait_hint}};
}

// The fallbacks equal the ServiceStatus member defaults, so an empty object reads back as a
// default-constructed record.
ServiceStatus StatusFromJson(const nlohmann::json& j) {
  ServiceStatus s;
  s.service_type = Number(j, "type", kServiceOwnProcess);
  s.current_state = Number(j, "state", kServiceStopped);
  s.controls_accepted = Number(j, "accepted", 0);
  s.exit_code = Number(j, "exit_code", 0);
  s.service_exit_code = Number(j, "service_exit_code", 0);
  s.check_point = Number(j, "check_point", 0);
  s.wait_hint = Number(j, "wait_hint", 0);
  return s;
}

nlohmann::json ConfigToJson(const ServiceConfig& c) {
  return {{"name", c.name},           {"display_name", c.display_name},
          {"type", c.service_type},   {"start", c.start_type},
          {"error_control", c.error_control}, {"image_path", c.image_path},
          {"group", c.group},         {"object_name", c.object_name}};
}

// As for the status, the fallbacks match the ServiceConfig defaults, and the text fields default
// to empty.
ServiceConfig ConfigFromJson(const nlohmann::json& j) {
  ServiceConfig c;
  c.name = Text(j, "name");
  c.display_name = Text(j, "display_name");
  c.service_type = Number(j, "type", kServiceOwnProcess);
  c.start_type = Number(j, "start", kStartOnDemand);
  c.error_control = Number(j, "error_control", kErrorControlNormal);
  c.image_path = Text(j, "image_path");
  c.group = Text(j, "group");
  c.object_name = Text(j, "object_name");
  return c;
}

}  // namespace win32
