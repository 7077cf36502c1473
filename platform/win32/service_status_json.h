// The service records as the manager and its callers carry them in messages.
#pragma once
#include <nlohmann/json.hpp>

#include "platform/win32/service_types.h"

namespace win32 {

nlohmann::json StatusToJson(const ServiceStatus& status);
// Missing or malformed fields read as 0 (a stopped, own-process service for the first two).
ServiceStatus StatusFromJson(const nlohmann::json& j);
nlohmann::json ConfigToJson(const ServiceConfig& config);
ServiceConfig ConfigFromJson(const nlohmann::json& j);

}  // namespace win32
