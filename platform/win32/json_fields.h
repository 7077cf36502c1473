#pragma once
// Fields of JSON that came from outside this process (hive files, event records, run files,
// messages on a socket): each accessor checks the kind and the range before it converts, so a
// number that does not fit (1e100, -1 for an unsigned field, 3.5 for a count) or a field of
// another kind is "absent", never a converted value. nlohmann's own `value()` and `get<int>()`
// convert a float with a plain cast, which is undefined behaviour outside the target's range.
// Header only: the boot and the programs share it. Works for `json` and `ordered_json`.
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace win32::json_fields {

// The integer `j` holds, when it is an integer (not a float, not a boolean) within T's range.
template <std::integral T, class Json>
  requires(!std::same_as<T, bool>)
std::optional<T> Integer(const Json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    const auto v = j.template get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return std::nullopt;
      }
    }
    return static_cast<T>(v);
  }
  return std::nullopt;
}

// The member `key` of the object `j`, or nullptr when `j` is no object or lacks it.
template <class Json>
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The integer member `key`, absent when missing, of another kind or out of T's range.
template <std::integral T, class Json>
  requires(!std::same_as<T, bool>)
std::optional<T> IntegerAt(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  return m ? Integer<T>(*m) : std::nullopt;
}

// The integer member `key`, or `fallback` when it is missing, of another kind or out of range.
template <std::integral T, class Json>
  requires(!std::same_as<T, bool>)
T IntegerOr(const Json& j, std::string_view key, T fallback) {
  return IntegerAt<T>(j, key).value_or(fallback);
}

// The number member `key` as a double (integers too), absent when missing or of another kind.
template <class Json>
std::optional<double> NumberAt(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->template get<double>();
}

// The text member `key`, absent when missing or of another kind.
template <class Json>
std::optional<std::string> TextAt(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->template get<std::string>();
}

template <class Json>
std::string TextOr(const Json& j, std::string_view key, std::string fallback) {
  auto t = TextAt(j, key);
  return t ? std::move(*t) : std::move(fallback);
}

// The boolean member `key`, or `fallback` when missing or of another kind.
template <class Json>
bool BoolOr(const Json& j, std::string_view key, bool fallback) {
  const Json* m = Member(j, key);
  return m && m->is_boolean() ? m->template get<bool>() : fallback;
}

}  // namespace win32::json_fields
