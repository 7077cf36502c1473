// The control commands of the driver by the names the command line gives them (`korvane disk
// control` and `korvane status|enable|disable|passwd|set-password|storage`), and how an answer
// is printed: the result's name and value, and for `storage` its six figures.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ControlStep {
  std::string name;  // "disable"
  uint16_t command;
  std::vector<std::string> args;  // passwords, as given
};

// Reads words such as {"enable", "disable", "PW", "status"} into steps. False with a message for
// an unknown name, a missing argument or a password over 4000 bytes.
bool ParseControlSteps(const std::vector<std::string>& words, std::vector<ControlStep>* steps,
                       std::string* error);
// The data areas the step sends.
void ControlStepData(const ControlStep& step, std::vector<uint8_t>* data1,
                     std::vector<uint8_t>* data2);

struct ControlAnswer {
  std::string name;
  uint16_t command = 0;
  std::optional<int16_t> result;  // none when the request itself failed
  std::string error;              // why, when it failed
  std::vector<uint8_t> data1;     // what came back in data area 1
  // Beside the driver's answer, which is its disk's: whether drive `drive` is a protected area
  // (known from a running boot; none elsewhere).
  char drive = 0;
  std::optional<bool> protected_area;
};

// "disable: KOR_BAD_PASSWORD (0xFFE1)", or "disable: refused (REASON)"; then, where known, a
// line saying whether the drive is a protected area.
void PrintControlAnswer(const ControlAnswer& answer);
// {"command": "disable", "result": 65505} (storage adds its figures; "protected_area" where
// known), or with "result": null and "error": REASON.
nlohmann::ordered_json ControlAnswerJson(const ControlAnswer& answer);

// Asks each step in turn: `ask` sends it and fills the answer's result (or its error) and data
// area 1; it returns whether the answer counts as a success, and may append steps to follow. Each
// answer is printed as it comes, or with `json` all of them at the end as one array. True when
// every answer succeeded.
using AskStep = std::function<bool(const ControlStep& step, ControlAnswer* answer,
                                   std::vector<ControlStep>* more)>;
bool RunControlSteps(std::vector<ControlStep> steps, bool json, const AskStep& ask);

}  // namespace cli
