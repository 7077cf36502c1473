/*
 * Reads a command's words into switches, valued options and positionals, following the rules in
 * options.h, and reads decimal numbers within a range. ParseOptions walks the words once and stops
 * at the first error. Each option is stored once in ParsedOptions::values, where a switch maps to
 * "", and unknown or repeated names are refused. Commands then query the result with Has and Value
 * and convert numbers with ParseNumber.
 */
#include "tools/options.h"

#include <algorithm>

namespace korvane {

// Returns a copy of the stored text: "" for a switch, nullopt for an option that was not given.
std::optional<std::string> ParsedOptions::Value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool ParseOptions(const std::vector<std::string>& words, std::span<const KnownOption> known,
                  ParsedOptions* out, std::string* error) {
  bool options_over = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-", any word not starting with '-', and every word after "--" count as positionals.
    if (options_over || w.size() < 2 || w[0] != '-') {
      out->positionals.push_back(w);
      continue;
    }
    if (w == "--") {
      options_over = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      out->help = true;
      continue;
    }
    // Any single-dash word other than "-h" is refused, including short forms such as "-v".
    if (w.rfind("--", 0) != 0) {
      *error = "unknown option '" + w + "'";
      return false;
    }
    std::string name = w.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so "--areas=1-2=x" gives the name "areas" and the value "1-2=x".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto option = std::find_if(known.begin(), known.end(),
                               [&](const KnownOption& o) { return name == o.name; });
    if (option == known.end()) {
      *error = "unknown option '--" + name + "'";
      return false;
    }
    // Duplicates are caught by name in whichever form was used, so "--seed 1 --seed=2" is refused.
    if (out->Has(name)) {
      *error = "option '--" + name + "' given twice";
      return false;
    }
    if (!option->takes_value) {
      if (value) {
        *error = "option '--" + name + "' takes no value";
        return false;
      }
      out->values[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= words.size()) {
        *error = "option '--" + name + "' needs a value";
        return false;
      }
      // The next word is taken as the value even when it starts with '-': "--runs --json" gives
      // runs the value "--json".
      value = words[++i];
    }
    out->values[name] = *value;
  }
  return true;
}

bool ParseNumber(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                 uint64_t* out, std::string* error) {
  // At most 19 digits keeps the sum inside uint64_t, since nineteen nines is below 2^64. Signs and
  // spaces are refused; leading zeros are allowed, so "007" reads 7.
  bool digits = !text.empty() && text.size() <= 19 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t v = 0;
  if (digits) {
    for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || v < min || v > max) {
    *error = "bad value '" + text + "' for --" + option + ": expected a whole number from " +
             std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace korvane
