// The option reader of the `korvane` commands.
//
// Words are options ("--name value", "--name=value", or a "--name" switch) or positional
// arguments; "--" ends the options. "--help" and "-h" ask for help wherever they stand. An option
// the command does not know, a value missing after an option that takes one, a value given to a
// switch, or an option given twice is an error with a message naming it. Numbers are plain decimal
// digits inside the range the caller gives.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

struct KnownOption {
  const char* name;  // without the leading "--"
  bool takes_value;
};

struct ParsedOptions {
  bool help = false;
  std::map<std::string, std::string> values;  // switches map to ""
  std::vector<std::string> positionals;

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
};

// False with a message when the words break the rules above.
bool ParseOptions(const std::vector<std::string>& words, std::span<const KnownOption> known,
                  ParsedOptions* out, std::string* error);

// Reads a decimal number in [min, max]; false with a message naming the option otherwise.
bool ParseNumber(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                 uint64_t* out, std::string* error);

}  // namespace korvane
