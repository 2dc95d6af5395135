// Reading records from a JSON value: an object (the usual form) or an array holding the values in declaration
// order. Malformed input is refused with the reader's exact message ("missing field `title`", "invalid type:
// null, expected a string", "invalid length 2, expected struct X with 3 elements"), thrown as a RecordError from
// from_json, which the dispatcher turns into its argument-error text. The one reader every module uses, and the
// one place its refusals are worded: argument records, the older records whose messages name the field
// (NamedFieldsRecord), and objects servers send, read for what an import uses (ServerRecord).
//
//   void from_json(const json& j, MyRecord& r) {
//     RecordReader read(j, "MyRecord", 3);     // the fields in declaration order:
//     r.ip = read.text("ip");                  //   required
//     r.port = read.optional_port("port");     //   optional (absent or null)
//     r.mode = read.enumeration("mode", kModeNames, Mode::Auto);  // has a default: may be left out
//     read.finish();
//   }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor {

// What the readers say about a JSON value they refuse: `null`, `boolean `true``, `integer `5``,
// `floating point `1.5``, `string "x"`, `sequence`, `map` — as in "invalid type: {}, expected {}".
inline std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A refusal of one field's value: the refusal's own message and the path of the field it met
// ("device_type.model"), for readers that name the member at fault.
class RecordFieldError : public RecordError {
 public:
  RecordFieldError(const std::string& message, std::string field) : RecordError(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// A refusal's message without the value it quotes ("invalid type, expected u16 for `port`"): what a log may keep.
std::string refusal_without_value(std::string_view message);

// The reader's refusals, for values read outside a record.
[[noreturn]] inline void refuse_record(std::string message) { throw RecordError(message); }
// "invalid type: {value}, expected {expected}"
[[noreturn]] void refuse_type(const json& value, std::string_view expected);
// "invalid value: {value}, expected {expected}": a value of the right type outside the field's range.
[[noreturn]] void refuse_value(const json& value, std::string_view expected);
// "invalid length {given}, expected struct {record} with {fields} elements"
[[noreturn]] void refuse_record_length(std::size_t given, std::string_view record, std::size_t fields);
// "data did not match any variant of untagged enum {name}": a value that is none of an enumeration's forms.
[[noreturn]] void refuse_untagged(std::string_view name);
// A whole number within the 64-bit signed range; fractions and texts are refused. `expected` names the
// field's integer type in the messages.
std::int64_t whole_number(const json& value, std::string_view expected = "i64");

// A top-level integer argument that refuses fractions and texts, like the record fields do.
template <class Int>
struct WholeNumber {
  Int value = 0;
};

template <class Int>
void from_json(const json& j, WholeNumber<Int>& number) {
  constexpr std::string_view expected = sizeof(Int) == 4 ? "i32" : "i64";
  std::int64_t value = whole_number(j, expected);
  if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) refuse_value(j, expected);
  number.value = static_cast<Int>(value);
}

// A top-level 32-bit float argument: any JSON number, never a boolean or a text.
struct Float32 {
  float value = 0;
};

inline void from_json(const json& j, Float32& number) {
  if (!j.is_number()) refuse_type(j, "f32");
  number.value = static_cast<float>(j.get<double>());
}

// An unsigned integer argument read strictly: a negative number, one past the type's range, a fraction or
// any other type is refused ("invalid value: integer `70000`, expected u16") instead of wrapping silently.
template <class T>
struct Unsigned {
  T value{};
};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

template <class T>
void from_json(const json& j, Unsigned<T>& out) {
  if (j.is_number_integer()) {
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= std::numeric_limits<T>::max()
                          : j.get<std::int64_t>() >= 0 &&
                                static_cast<std::uint64_t>(j.get<std::int64_t>()) <= std::numeric_limits<T>::max();
    if (!fits) refuse_value(j, unsigned_name<T>());
    out.value = static_cast<T>(j.is_number_unsigned() ? j.get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(j.get<std::int64_t>()));
    return;
  }
  refuse_type(j, unsigned_name<T>());
}

// The wording of the older records whose refusals name the field: JSON kinds are named plainly and a field
// expected in words is named after it ("invalid type: number, expected a string for `url`", "invalid value:
// 256, expected an integer from 0 to 255 for `retries`"); a field expected as a type keeps the usual wording
// ("invalid value: integer `-1`, expected u64") but names the kind plainly. A missing field is refused where it
// is read, an array must hold every field.
struct NamedFieldsRecord {
  std::size_t field_count;
  // Finishes "invalid type: {kind}, expected …" for a value that is neither object nor array.
  std::string as_value;
  // Finishes "invalid length {n}, expected …" for an array of any other length.
  std::string as_array;
};

// An older spelling of a field: read when the object has no member under the field's own name.
struct FieldAlias {
  std::string_view field;
  std::string_view alias;
};

// An object a server sends, read for what an import uses: every field may be left out (an array may stop
// early), a field never read is never looked at, and a field may come under an older spelling. An array longer
// than the record is refused at once.
struct ServerRecord {
  std::string name;
  std::size_t field_count;
  std::span<const FieldAlias> aliases = {};
};

class RecordReader {
 public:
  // An argument record. Refuses anything but an object or an array ("invalid type: …, expected struct {record}").
  RecordReader(const json& value, std::string record_name, std::size_t field_count);
  RecordReader(const json& value, NamedFieldsRecord form);
  RecordReader(const json& value, ServerRecord form);

  // A required text. `Null::Missing` refuses null as a missing field rather than as a value of the wrong type.
  enum class Null { WrongType, Missing };
  std::string text(std::string_view key, Null null = Null::WrongType);
  std::optional<std::string> optional_text(std::string_view key);
  // A text that may be left out (read as ""); null is refused.
  std::string text_or_empty(std::string_view key);
  // Whole numbers within the 64-bit signed range; fractions and texts are refused.
  std::int64_t int64(std::string_view key);
  std::optional<std::int64_t> optional_int64(std::string_view key);
  // Any JSON number ("expected f64").
  std::optional<double> optional_number(std::string_view key);
  // Only the JSON values true and false (null: absent); a text that reads "true" is refused.
  std::optional<bool> optional_bool(std::string_view key);
  // Any JSON value; null reads as absent.
  std::optional<json> optional_value(std::string_view key);
  std::optional<std::uint16_t> optional_port(std::string_view key);
  std::optional<std::uint64_t> optional_seconds(std::string_view key);
  // A whole number from 0 to `max`, expected in words ("an integer from 0 to 255").
  std::optional<std::uint64_t> optional_unsigned(std::string_view key, std::uint64_t max);
  bool boolean(std::string_view key);
  // A list of ports; absent or null gives nothing.
  std::optional<std::vector<std::uint16_t>> optional_ports(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::vector<std::string>> optional_texts(std::string_view key);
  // An object of texts; an entry of another type is refused naming it as `{entry} `{name}``.
  std::optional<std::map<std::string, std::string>> optional_text_map(std::string_view key, std::string_view entry);
  // A required list, each element read by its own from_json.
  template <class T>
  std::vector<T> list(std::string_view key) {
    const json* value = next(key, Presence::Required);
    if (!value) return {};
    return within(key, [&] {
      if (!value->is_array()) refuse_kind(*value, "a sequence", key);
      std::vector<T> items;
      items.reserve(value->size());
      for (std::size_t index = 0; index < value->size(); ++index) {
        items.push_back(element_at(index, [&] { return (*value)[index].template get<T>(); }));
      }
      return items;
    });
  }

  // An enumeration given as one of `names` (exact spelling), or as an object whose only key is such a name
  // with a null value. Absent: `fallback`; null is refused.
  template <class Names, class E>
  E enumeration(std::string_view key, const Names& names, E fallback) {
    const json* value = next(key, Presence::Defaulted);
    if (!value) return fallback;
    return within(key, [&] { return variant_of(*value, names); });
  }

  // The same without a default: absent is a missing field.
  template <class Names>
  auto required_enumeration(std::string_view key, const Names& names)
      -> std::remove_cvref_t<decltype(names[0].second)> {
    const json* value = next(key, Presence::Required);
    if (!value) return names[0].second;
    return within(key, [&] { return variant_of(*value, names); });
  }

  // A nested record, read by `read` (a function taking the JSON value).
  template <class F>
  auto record(std::string_view key, F read) -> decltype(read(std::declval<const json&>())) {
    const json* value = next(key, Presence::Required);
    if (!value) return {};
    return within(key, [&] { return read(*value); });
  }
  // The same for a record that may be absent or null.
  template <class F>
  auto optional_record(std::string_view key, F read) -> std::optional<decltype(read(std::declval<const json&>()))> {
    const json* value = next(key, Presence::Optional);
    if (!value) return std::nullopt;
    return within(key, [&] { return read(*value); });
  }

  // Fields this reader has no use for, in their places: an array's values there are passed over unseen.
  void unused(std::initializer_list<std::string_view> keys) { index_ += keys.size(); }

  // Refuses missing required keys (the first in declaration order) and over-long arrays.
  void finish();

 private:
  enum class Form { Arguments, NamedFields, ServerObject };
  enum class Presence { Required, Optional, Defaulted };
  // The value of the next field, or nullptr when it is absent (or null for an optional field).
  const json* next(std::string_view key, Presence presence);
  const json* member(std::string_view key) const;
  void missing(std::string_view key);

  // Runs `read` on one field's value: what it refuses is refused as that field's (RecordFieldError).
  template <class F>
  auto within(std::string_view key, F read) -> decltype(read()) {
    try {
      return read();
    } catch (const RecordFieldError& e) {
      throw RecordFieldError(e.what(), fmt::format("{}{}{}", key, e.field().starts_with('[') ? "" : ".", e.field()));
    } catch (const RecordError& e) {
      throw RecordFieldError(e.what(), std::string(key));
    }
  }
  // Runs `read` on a list's element at `index`: what it refuses is refused at "[index]" (within the list's field).
  template <class F>
  static auto element_at(std::size_t index, F read) -> decltype(read()) {
    try {
      return read();
    } catch (const RecordFieldError& e) {
      throw RecordFieldError(e.what(),
                             fmt::format("[{}]{}{}", index, e.field().starts_with('[') ? "" : ".", e.field()));
    } catch (const RecordError& e) {
      throw RecordFieldError(e.what(), fmt::format("[{}]", index));
    }
  }

  // A value of the wrong kind, and one of the right kind out of range, for the field `key` (an `entry` of it
  // when given; no field when `key` is empty), worded as this record words them.
  [[noreturn]] void refuse_kind(const json& value, std::string_view expected, std::string_view key,
                                std::string_view entry = {}) const;
  [[noreturn]] void refuse_range(const json& value, std::string_view expected, std::string_view key) const;

  const std::string& text_of(const json& value, std::string_view key) const;
  std::vector<std::string> texts_of(const json& value, std::string_view key) const;
  std::uint64_t unsigned_of(const json& value, std::uint64_t max, std::string_view in_range, std::string_view kind,
                            std::string_view key) const;

  template <class Names>
  auto variant_of(const json& value, const Names& names) -> std::remove_cvref_t<decltype(names[0].second)> {
    const std::string name = enumeration_name(value, names.size(), [&](std::size_t i) { return names[i].first; });
    for (const auto& [spelling, variant] : names) {
      if (spelling == name) return variant;
    }
    return names[0].second;  // not reached: enumeration_name refuses unknown spellings
  }
  std::string enumeration_name(const json& value, std::size_t count,
                               const std::function<std::string_view(std::size_t)>& name_at);

  Form form_ = Form::Arguments;
  const json& value_;
  std::string record_name_;
  std::size_t field_count_;
  std::span<const FieldAlias> aliases_;
  std::size_t index_ = 0;
  std::optional<std::string> first_missing_;
};

}  // namespace kalvenor
