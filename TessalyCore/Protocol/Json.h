#pragma once
// The JSON rules of every wire message (signalling and data channel).
//
// A message type declares its members once, in a `fields` member template:
//
//   struct Example {
//     std::string t;                 // required: always written, must be present
//     std::optional<int32_t> count;  // optional: left out when empty, null reads as absent
//     template <class V> void fields(V& v) { v("t", t); v("count", count); }
//     bool operator==(const Example&) const = default;
//   };
//
// and json::encode / json::decode do the rest:
// - a required member that is missing, null or of the wrong type fails the
//   whole decode; an optional one that is missing or null reads as absent, of
//   the wrong type fails the decode; undeclared members are ignored;
// - Booleans are only true/false; integers must be integral and fit their
//   width (int32_t, int64_t, ...); doubles take any number;
// - encoding is compact; empty optionals are never written as null; a
//   non-finite double fails the whole encode.
// Types with a shape the visitor cannot express specialise json::Codec. A
// single member whose wire form differs from its type's usual one names its
// own codec as a third argument, for example
//   v("x", x, json::Rounded<5>{});
// a codec is a type with static encode(const T&, Value&) and, when the
// message is ever decoded, static T decode(const Value&).

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessaly::json {

using Value = nlohmann::json;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T, class Enable = void>
struct Codec;

class Reader;
class Writer;

template <class T>
concept Record = requires(T& t, Reader& r) { t.fields(r); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads the declared members of a record from a JSON object.
class Reader {
 public:
  explicit Reader(const Value& object) : object_(object) {}

  template <class T>
  void operator()(const char* key, T& member) {
    read<Codec<Unwrapped<T>>>(key, member);
  }

  // A member read through its own codec C (see the top of this file).
  template <class T, class C>
  void operator()(const char* key, T& member, C) {
    read<C>(key, member);
  }

  const Value& object() const { return object_; }

 private:
  template <class T>
  using Unwrapped = typename std::conditional_t<IsOptional<T>::value, T, std::optional<T>>::value_type;

  template <class C, class T>
  void read(const char* key, T& member) {
    auto it = object_.find(key);
    const bool absent = it == object_.end() || it->is_null();
    if constexpr (IsOptional<T>::value) {
      if (absent) {
        member.reset();
      } else {
        member = decodeMember<C>(key, *it);
      }
    } else {
      if (absent) throw DecodeError(std::string("missing member \"") + key + "\"");
      member = decodeMember<C>(key, *it);
    }
  }

  template <class C>
  static auto decodeMember(const char* key, const Value& v) {
    try {
      return C::decode(v);
    } catch (const DecodeError& e) {
      throw DecodeError(std::string("member \"") + key + "\": " + e.what());
    }
  }
  const Value& object_;
};

// Writes the declared members of a record into a JSON object.
class Writer {
 public:
  explicit Writer(Value& object) : object_(object) {}

  template <class T>
  void operator()(const char* key, const T& member) {
    if constexpr (IsOptional<T>::value) {
      write<Codec<typename T::value_type>>(key, member);
    } else {
      write<Codec<T>>(key, member);
    }
  }

  // A member written through its own codec C (see the top of this file).
  template <class T, class C>
  void operator()(const char* key, const T& member, C) {
    write<C>(key, member);
  }

 private:
  template <class C, class T>
  void write(const char* key, const T& member) {
    if constexpr (IsOptional<T>::value) {
      if (member) C::encode(*member, object_[key]);
    } else {
      C::encode(member, object_[key]);
    }
  }
  Value& object_;
};

// ---- codecs of the basic types ----

template <>
struct Codec<std::string> {
  static std::string decode(const Value& v) {
    if (!v.is_string()) throw DecodeError("expected a string");
    return v.get<std::string>();
  }
  static void encode(const std::string& s, Value& out) { out = s; }
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v) {
    if (!v.is_boolean()) throw DecodeError("expected true or false");
    return v.get<bool>();
  }
  static void encode(bool b, Value& out) { out = b; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I decode(const Value& v) {
    using L = std::numeric_limits<I>;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) throw DecodeError("integer out of range");
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) throw DecodeError("integer out of range");
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(L::max())) throw DecodeError("integer out of range");
      } else {
        if (s < static_cast<int64_t>(L::min()) || s > static_cast<int64_t>(L::max()))
          throw DecodeError("integer out of range");
      }
      return static_cast<I>(s);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) throw DecodeError("expected an integral number");
      // Compare in long double so the bounds of 64-bit widths are exact.
      long double ld = d;
      if (ld < static_cast<long double>(L::min()) || ld > static_cast<long double>(L::max()))
        throw DecodeError("integer out of range");
      if constexpr (sizeof(I) == 8) {
        // 2^63 and 2^64 are representable as doubles but not as the integer.
        if (ld >= static_cast<long double>(L::max()) + 1.0L) throw DecodeError("integer out of range");
      }
      return static_cast<I>(d);
    }
    throw DecodeError("expected an integer");
  }
  static void encode(I i, Value& out) { out = i; }
};

template <>
struct Codec<double> {
  static double decode(const Value& v) {
    if (!v.is_number()) throw DecodeError("expected a number");
    return v.get<double>();
  }
  static void encode(double d, Value& out) {
    if (!std::isfinite(d)) throw EncodeError("a number that is not finite cannot be encoded");
    out = d;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Value& v) {
    if (!v.is_array()) throw DecodeError("expected an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::decode(e));
    return out;
  }
  static void encode(const std::vector<T>& items, Value& out) {
    out = Value::array();
    for (const auto& e : items) {
      Value element;
      Codec<T>::encode(e, element);
      out.push_back(std::move(element));
    }
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v) {
    if (!v.is_object()) throw DecodeError("expected an object");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Codec<T>::decode(it.value()));
    return out;
  }
  static void encode(const std::map<std::string, T>& items, Value& out) {
    out = Value::object();
    for (const auto& [k, e] : items) Codec<T>::encode(e, out[k]);
  }
};

// A double written rounded to `Places` decimal places, halves away from zero
// (read as any double). Values too large to carry that many decimals are
// written unchanged; a value that is not finite still fails the encode.
template <int Places>
struct Rounded {
  static_assert(Places >= 0 && Places <= 15);
  static double round(double d) {
    double scale = 1;
    for (int i = 0; i < Places; ++i) scale *= 10;
    const double scaled = d * scale;
    // Beyond 2^52 a double has no fractional part left to round.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) return d;
    return std::round(scaled) / scale;
  }
  static double decode(const Value& v) { return Codec<double>::decode(v); }
  static void encode(double d, Value& out) { Codec<double>::encode(round(d), out); }
};

// Any JSON value, taken and written as it is (non-finite numbers cannot occur
// in a parsed value).
template <>
struct Codec<Value> {
  static Value decode(const Value& v) { return v; }
  static void encode(const Value& v, Value& out) { out = v; }
};

template <Record T>
struct Codec<T> {
  static T decode(const Value& v) {
    if (!v.is_object()) throw DecodeError("expected an object");
    T out{};
    Reader reader(v);
    out.fields(reader);
    return out;
  }
  static void encode(const T& record, Value& out) {
    out = Value::object();
    Writer writer(out);
    // fields() is shared with decoding and so not const; the writer only reads.
    const_cast<T&>(record).fields(writer);
  }
};

// ---- entry points ----

// Parses text as JSON; nothing when it is not valid JSON.
std::optional<Value> parse(std::string_view text);

// Decodes a value; throws DecodeError.
template <class T>
T fromValue(const Value& v) {
  return Codec<T>::decode(v);
}

// Decodes text; nothing when it does not decode. Never throws.
template <class T>
std::optional<T> decode(std::string_view text, std::string* error = nullptr) {
  auto v = parse(text);
  if (!v) {
    if (error) *error = "not valid JSON";
    return std::nullopt;
  }
  try {
    return Codec<T>::decode(*v);
  } catch (const DecodeError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Encodes into a JSON value; throws EncodeError.
template <class T>
Value toValue(const T& item) {
  Value out;
  Codec<T>::encode(item, out);
  return out;
}

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const Value& v);

// Encodes to compact text; nothing when the value cannot be encoded (a
// number that is not finite). Never throws.
template <class T>
std::optional<std::string> encode(const T& item) {
  try {
    return dump(toValue(item));
  } catch (const EncodeError&) {
    return std::nullopt;
  }
}

}  // namespace tessaly::json
