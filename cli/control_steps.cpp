/*
 * Turns control words from the command line into driver control steps, lays out their request
 * buffers and reports the driver's answers. ParseControlSteps matches each word against a fixed
 * table and converts the password arguments from UTF-8; ControlStepData turns a step into the two
 * data buffers of a request. RunControlSteps hands each step to the caller's ask callback, which
 * fills the answer and may append steps, then prints every answer as a text line or gathers all of
 * them into one JSON array. Both reports read storage figures only when HasStorageFigures allows.
 */
#include "cli/control_steps.h"

#include <cstdio>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/windows_1252.h"

namespace cli {
namespace {

// One control word: its driver command and how many following words it takes as arguments.
struct Known {
  const char* name;
  uint16_t command;
  int args;
};

// Matched by exact name; passwd takes two argument words, disable and set-password one each.
constexpr Known kKnown[] = {
    {"status", kor::KOR_CMD_GET_STATUS, 0},
    {"raw-status", kor::KOR_CMD_GET_RAW_STATUS, 0},
    {"next-boot", kor::KOR_CMD_GET_NEXT_BOOT_STATUS, 0},
    {"boot-state", kor::KOR_CMD_GET_BOOT_STATE, 0},
    {"enable", kor::KOR_CMD_ENABLE_NEXT_BOOT, 0},
    {"disable", kor::KOR_CMD_DISABLE_NEXT_BOOT, 1},
    {"passwd", kor::KOR_CMD_CHANGE_PASSWORD, 2},
    {"set-password", kor::KOR_CMD_SET_PASSWORD, 1},
    {"storage", kor::KOR_CMD_GET_STORAGE_INFO, 0},
    {"edition", kor::KOR_CMD_GET_EDITION, 0},
};

// Checked on the UTF-8 word, before conversion.
constexpr size_t kMostPasswordBytes = 4000;

// Figures are read only from a successful storage answer whose first buffer holds the whole
// record, so the fixed offsets used below stay in bounds.
bool HasStorageFigures(const ControlAnswer& a) {
  return a.command == kor::KOR_CMD_GET_STORAGE_INFO && a.result == kor::KOR_OK &&
         a.data1.size() >= kor::kStorageInfoBytes;
}

}  // namespace

bool ParseControlSteps(const std::vector<std::string>& words, std::vector<ControlStep>* steps,
                       std::string* error) {
  for (size_t i = 0; i < words.size(); ++i) {
    const Known* k = nullptr;
    for (const Known& c : kKnown) {
      if (words[i] == c.name) k = &c;
    }
    if (k == nullptr) {
      *error = "unknown control command '" + words[i] + "'";
      return false;
    }
    // The arguments must all exist after word i: for {"passwd","a","b","status"} the check passes
    // at i = 0, the arguments leave i at 2 and the loop goes on to status.
    if (i + static_cast<size_t>(k->args) >= words.size()) {
      *error = std::string(k->name) + " needs " + std::to_string(k->args) + " argument" +
               (k->args > 1 ? "s" : "");
      return false;
    }
    // Steps are appended, so those parsed before an error remain in steps.
    ControlStep step{k->name, k->command, {}};
    for (int a = 0; a < k->args; ++a) {
      if (words[i + 1].size() > kMostPasswordBytes) {
        *error = "a password of over 4000 bytes";
        return false;
      }
      // One encoding of passwords for every program: code page 1252, as KorStat sends them.
      std::string bytes;
      if (!win32::PasswordFromUtf8(words[i + 1], &bytes, error)) return false;
      ++i;
      step.args.push_back(bytes);
    }
    steps->push_back(step);
  }
  return true;
}

void ControlStepData(const ControlStep& step, std::vector<uint8_t>* data1,
                     std::vector<uint8_t>* data2) {
  data1->clear();
  data2->clear();
  // A storage query sends a zeroed record of kStorageInfoBytes; any arguments are not sent.
  if (step.command == kor::KOR_CMD_GET_STORAGE_INFO) {
    data1->assign(kor::kStorageInfoBytes, 0);
    (*data1)[0] = 1;  // the sub-kind the driver fills
    return;
  }
  // First argument into data1, second into data2; with none both stay empty.
  if (!step.args.empty()) data1->assign(step.args[0].begin(), step.args[0].end());
  if (step.args.size() > 1) data2->assign(step.args[1].begin(), step.args[1].end());
}

void PrintControlAnswer(const ControlAnswer& a) {
  // No result means no answer came back; error says why.
  if (!a.result) {
    std::printf("%s: refused (%s)\n", a.name.c_str(), a.error.c_str());
    return;
  }
  const int16_t result = *a.result;
  const char* name = kor::ResultName(result);
  // An unknown result is shown in decimal; the hex form is the 16-bit pattern, so -1 prints as
  // 0xFFFF.
  std::printf("%s: %s (0x%04X)", a.name.c_str(), name ? name : std::to_string(result).c_str(),
              static_cast<unsigned>(static_cast<uint16_t>(result)));
  if (const char* meaning = kor::ResultMeaning(result)) std::printf(": %s", meaning);
  if (HasStorageFigures(a)) {
    const uint8_t* p = a.data1.data();
    // Offsets 4 to 20 of the record; the sub-kind at offset 0 appears only in the JSON.
    std::printf("; total %u used %u free %u sectors, %u MB free of %u MB", kor::GetU32(p + 4),
                kor::GetU32(p + 8), kor::GetU32(p + 12), kor::GetU32(p + 16), kor::GetU32(p + 20));
  }
  std::printf("\n");
  // Printed only when the answer says whether the drive is a protected area.
  if (a.protected_area) {
    std::printf(*a.protected_area ? "  %c: is a protected area\n"
                                  : "  %c: is not a protected area: its writes always reach the "
                                    "disk (the answer above is its disk's)\n",
                a.drive);
  }
}

nlohmann::ordered_json ControlAnswerJson(const ControlAnswer& a) {
  nlohmann::ordered_json j;
  j["command"] = a.name;
  if (!a.result) {
    j["result"] = nullptr;
    j["error"] = a.error;
    return j;
  }
  // Stored unsigned, so -1 appears as 65535.
  j["result"] = static_cast<uint16_t>(*a.result);
  if (const char* meaning = kor::ResultMeaning(*a.result)) j["meaning"] = meaning;
  if (HasStorageFigures(a)) {
    const uint8_t* p = a.data1.data();
    j["sub_kind"] = kor::GetU32(p);
    j["total_sectors"] = kor::GetU32(p + 4);
    j["used_sectors"] = kor::GetU32(p + 8);
    j["free_sectors"] = kor::GetU32(p + 12);
    j["free_mb"] = kor::GetU32(p + 16);
    j["total_mb"] = kor::GetU32(p + 20);
  }
  if (a.protected_area) j["protected_area"] = *a.protected_area;
  return j;
}

bool RunControlSteps(std::vector<ControlStep> steps, bool json, const AskStep& ask) {
  bool all_succeeded = true;
  auto all = nlohmann::ordered_json::array();
  // The size is read again on each pass, so steps that ask appends are run and reported too.
  for (size_t i = 0; i < steps.size(); ++i) {
    const ControlStep step = steps[i];  // a copy: steps may grow below
    ControlAnswer answer{step.name, step.command, std::nullopt, "", {}, 0, std::nullopt};
    // A failing step marks the whole run failed but does not stop the later steps.
    if (!ask(step, &answer, &steps)) all_succeeded = false;
    if (json) {
      all.push_back(ControlAnswerJson(answer));
    } else {
      PrintControlAnswer(answer);
    }
  }
  if (json) {
    // In JSON mode one array holds every answer, printed once at the end; with no steps it is [].
    std::printf("%s\n", all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return all_succeeded;
}

}  // namespace cli
