#pragma once
// Declaring a record once, and reading and writing it by that declaration.
//
//   // printer_params.hpp
//   struct PrinterAddParams {
//     std::string name;
//     std::string address;
//     std::string kind = "klipper";          // a defaulted field takes the initial value
//     std::optional<std::string> camera_url;
//     static const record::Shape& record_shape();
//   };
//
//   // printer_params.cpp
//   const record::Shape& PrinterAddParams::record_shape() {
//     using R = PrinterAddParams;
//     static const auto shape = record::Shape::record<R>("PrinterAddParams", {
//         record::field("name", &R::name),                           // required
//         record::field("address", &R::address),
//         record::field("kind", &R::kind, record::defaulted),
//         record::field("camera_url", &R::camera_url),               // optional
//     });
//     return shape;
//   }
//
//   auto params = record::from_value<PrinterAddParams>(std::move(json));   // expected<T, Error>
//   record::Value v = record::to_value(params);                             // keys sorted
//   std::string s = record::to_text(params);                                // declaration order
//
// Field kinds follow the member's C++ type: std::string, bool, the fixed-width integers, double,
// float, record::Value (free JSON), record::Uuid, record::DateTime, std::filesystem::path,
// std::vector<T>, std::map / std::unordered_map from std::string to T, std::map from
// record::Uuid to T (names in any spelling the UUID reader takes), record::AtMost and
// record::AtMostEntries (a list or such a map with a bound on its length), std::optional<T>,
// std::array<double, 2 or 3>, declared records and tagged enumerations (a static
// record_shape()), plain enumerations (an ADL function record_enum(E) returning an EnumShape)
// untagged values (static record_from_value / record_to_value, see below) and values with
// reading rules of their own (static record_value_name, record_read_value returning an empty
// text or the exact error text, and record_to_value).
//
// Presence when reading (record::Presence):
//   required (default for non-optional types): absent key -> "missing field"; short array ->
//     "invalid length"; null is read as the kind (an error unless the kind takes null);
//   optional (default for std::optional): absent, null or past the end of an array -> none;
//   optional_pos: as optional, but a short array fails with "invalid length";
//   optional_no_null: absent -> none, null refused by the inner kind;
//   defaulted: absent or past the end of an array -> the member's initial value; null refused
//     unless the kind takes null.
//
// Writing (record::Omit): every field is written by default, an empty optional as null;
// omit_none leaves out an empty optional, omit_empty also an empty text, list or map.
//
// Records declared with record::strict refuse unknown keys ("unknown field `k`, expected ...").
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "record/datetime.hpp"
#include "record/error.hpp"
#include "record/usize.hpp"
#include "record/uuid.hpp"
#include "record/value.hpp"

namespace record {

// A list a caller may send that the reader takes only up to N elements long: one element more
// fails with "invalid length, expected at most N elements" before any element is read where the
// length is known up front (a value tree), else at element N + 1. Otherwise a std::vector.
template <class T, std::size_t N>
struct AtMost : std::vector<T> {
  static_assert(N > 0);
  static constexpr std::size_t max_elements = N;
  using std::vector<T>::vector;
  AtMost() = default;
  AtMost(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

// The same for an object a caller may send, read into the map M (any map the reader takes):
// one member more fails with "invalid length, expected at most N entries", before any member is
// read where the size is known up front, else at member N + 1. Otherwise an M.
template <class M, std::size_t N>
struct AtMostEntries : M {
  static_assert(N > 0);
  static constexpr std::size_t max_entries = N;
  using M::M;
  AtMostEntries() = default;
  AtMostEntries(M m) : M(std::move(m)) {}  // NOLINT(google-explicit-constructor)
};

enum class Presence : std::uint8_t {
  Auto,
  Required,
  Optional,
  OptionalPos,
  OptionalNoNull,
  Defaulted
};
enum class Omit : std::uint8_t { Never, IfNone, IfEmpty };
enum class Strictness : std::uint8_t { SkipUnknown, RefuseUnknown };

inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence optional_pos = Presence::OptionalPos;
inline constexpr Presence optional_no_null = Presence::OptionalNoNull;
inline constexpr Presence defaulted = Presence::Defaulted;
inline constexpr Omit omit_none = Omit::IfNone;
inline constexpr Omit omit_empty = Omit::IfEmpty;
inline constexpr Strictness strict = Strictness::RefuseUnknown;

class Shape;
struct EnumShape;
struct Kind;

namespace detail {

enum class Tag : std::uint8_t {
  String,
  Bool,
  U8,
  U16,
  U32,
  U64,
  USize,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Any,
  Uuid,
  DateTime,
  Path,
  List,
  Map,
  Optional,
  Numbers,
  Record,
  Enum,
  Untagged
};

struct ListOps {
  std::size_t elem_size;
  void* (*emplace_back)(void* list);
  void (*reserve)(void* list, std::size_t n);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
  std::size_t max_elements = 0;  // 0: no bound
};

struct MapOps {
  std::size_t value_size;
  void* (*slot)(void* map, std::string&& key);  // a fresh value under the key (replacing)
  std::size_t (*size)(const void* map);
  // Visits entries; the order does not matter, writers sort when they need to.
  void (*each)(const void* map, void* ctx, void (*fn)(void* ctx, const std::string&, const void*));
  void (*reserve)(void* map, std::size_t n);
  // For maps whose names are not free text (UUIDs): the reading error of a name, or an empty
  // text; slot is only given names that passed.
  std::string (*check_key)(std::string_view key) = nullptr;
  std::size_t max_entries = 0;  // 0: no bound
};

struct OptionalOps {
  bool (*has)(const void* opt);
  void* (*emplace)(void* opt);
  const void* (*get)(const void* opt);
};

struct EnumOps {
  const EnumShape& (*shape)();
  std::size_t (*get)(const void* e);
  void (*set)(void* e, std::size_t index);
};

struct UntaggedOps {
  std::string_view name;
  bool (*from_value)(const Value& v, void* out);
  Value (*to_value)(const void* in);
  // A value with reading rules of its own: empty on success, else the error text as it stands.
  std::string (*read)(const Value& v, void* out) = nullptr;
};

}  // namespace detail

// How one C++ type is read and written. Made once per type by kind_of<T>().
struct Kind {
  detail::Tag tag;
  const Kind* inner = nullptr;        // list element, map value, optional content
  const void* ops = nullptr;          // ListOps, MapOps, OptionalOps, EnumOps, ...
  const Shape& (*shape)() = nullptr;  // records and tagged enumerations
  std::size_t count = 0;              // std::array<double, N>
};

struct FieldShape {
  std::string_view key;
  const Kind* kind;
  std::size_t offset;
  Presence presence;
  Omit omit;
};

// The names of a plain enumeration in declaration order; enumerators must be 0..n-1.
struct EnumShape {
  std::string_view name;
  std::vector<std::string_view> names;
};

// One variant of a tagged enumeration: its tag text and the name its messages use
// ("struct variant Attachment::Path with 1 element" has tag "path", name "Path").
struct VariantName {
  std::string_view tag;
  std::string_view name = {};
};

struct Alternative {
  std::string_view tag;
  std::string name;  // "Attachment::Path"
  const Shape& (*shape)();
  void* (*emplace)(void* variant);
  const void* (*get)(const void* variant);
};

class Shape {
 public:
  enum class Form : std::uint8_t { Record, Tagged };

  template <class R>
  static Shape record(std::string_view message_name, std::initializer_list<FieldShape> fields,
                      Strictness strictness = Strictness::SkipUnknown) {
    static_assert(std::is_default_constructible_v<R>, "records are read into a fresh R{}");
    return Shape(Form::Record, message_name, fields, strictness);
  }

  // An internally tagged enumeration held in a std::variant member of R. Each alternative is
  // a declared record (a variant without fields declares an empty one).
  template <class R, class... Alts>
  static Shape tagged(std::string_view enum_name, std::string_view tag_key,
                      std::variant<Alts...> R::*member, std::initializer_list<VariantName> names);

  Form form() const { return form_; }
  std::string_view name() const { return name_; }
  bool strict() const { return strictness_ == Strictness::RefuseUnknown; }
  const std::vector<FieldShape>& fields() const { return fields_; }
  std::string_view tag_key() const { return tag_key_; }
  const std::vector<Alternative>& alternatives() const { return alternatives_; }
  std::size_t (*variant_index)(const void*) = nullptr;
  std::size_t variant_offset = 0;

  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string field_list() const;

  Shape(Form form, std::string_view name, std::initializer_list<FieldShape> fields,
        Strictness strictness);

 private:
  Form form_;
  std::string_view name_;
  Strictness strictness_;
  std::vector<FieldShape> fields_;
  std::string_view tag_key_;
  std::vector<Alternative> alternatives_;
};

template <class T>
const Kind& kind_of();

namespace detail {

template <class T, class = void>
struct has_record_shape : std::false_type {};
template <class T>
struct has_record_shape<T, std::void_t<decltype(T::record_shape())>> : std::true_type {};

template <class T, class = void>
struct has_untagged : std::false_type {};
template <class T>
struct has_untagged<T, std::void_t<decltype(T::record_untagged_name)>> : std::true_type {};

template <class T, class = void>
struct has_value_reader : std::false_type {};
template <class T>
struct has_value_reader<T, std::void_t<decltype(T::record_read_value(std::declval<const Value&>(),
                                                                     std::declval<T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct has_enum_shape : std::false_type {};
template <class T>
struct has_enum_shape<T, std::void_t<decltype(record_enum(std::declval<T>()))>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {
  using elem = T;
  static constexpr std::size_t max_elements = 0;
};
template <class T, std::size_t N>
struct is_vector<AtMost<T, N>> : std::true_type {
  using elem = T;
  static constexpr std::size_t max_elements = N;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using elem = T;
};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {
  using elem = T;
};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {
  using elem = T;
};

template <class T>
struct is_uuid_map : std::false_type {};
template <class T, class C, class A>
struct is_uuid_map<std::map<Uuid, T, C, A>> : std::true_type {
  using elem = T;
};

template <class M, std::size_t N>
struct is_string_map<AtMostEntries<M, N>> : is_string_map<M> {};
template <class M, std::size_t N>
struct is_uuid_map<AtMostEntries<M, N>> : is_uuid_map<M> {};

template <class T>
struct max_entries_of : std::integral_constant<std::size_t, 0> {};
template <class M, std::size_t N>
struct max_entries_of<AtMostEntries<M, N>> : std::integral_constant<std::size_t, N> {};

template <class T>
struct is_double_array : std::false_type {};
template <std::size_t N>
struct is_double_array<std::array<double, N>> : std::true_type {};

template <class T>
constexpr bool dependent_false = false;

template <class T>
Kind make_kind() {
  using detail::Tag;
  if constexpr (std::is_same_v<T, std::string>)
    return {Tag::String};
  else if constexpr (std::is_same_v<T, bool>)
    return {Tag::Bool};
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return {Tag::U8};
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return {Tag::U16};
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return {Tag::U32};
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return {Tag::U64};
  else if constexpr (std::is_same_v<T, USize>)
    return {Tag::USize};
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return {Tag::I8};
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return {Tag::I16};
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return {Tag::I32};
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return {Tag::I64};
  else if constexpr (std::is_same_v<T, float>)
    return {Tag::F32};
  else if constexpr (std::is_same_v<T, double>)
    return {Tag::F64};
  else if constexpr (std::is_same_v<T, Value>)
    return {Tag::Any};
  else if constexpr (std::is_same_v<T, Uuid>)
    return {Tag::Uuid};
  else if constexpr (std::is_same_v<T, DateTime>)
    return {Tag::DateTime};
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return {Tag::Path};
  else if constexpr (has_record_shape<T>::value) {
    Kind k{Tag::Record};
    k.shape = &T::record_shape;
    return k;
  } else if constexpr (has_value_reader<T>::value) {
    static const UntaggedOps ops{
        T::record_value_name, nullptr,
        [](const void* in) { return T::record_to_value(*static_cast<const T*>(in)); },
        [](const Value& v, void* out) { return T::record_read_value(v, *static_cast<T*>(out)); }};
    return {Tag::Untagged, nullptr, &ops};
  } else if constexpr (has_untagged<T>::value) {
    static const UntaggedOps ops{
        T::record_untagged_name,
        [](const Value& v, void* out) { return T::record_from_value(v, *static_cast<T*>(out)); },
        [](const void* in) { return T::record_to_value(*static_cast<const T*>(in)); }};
    return {Tag::Untagged, nullptr, &ops};
  } else if constexpr (std::is_enum_v<T> && has_enum_shape<T>::value) {
    static const EnumOps ops{
        []() -> const EnumShape& { return record_enum(T{}); },
        [](const void* e) { return static_cast<std::size_t>(*static_cast<const T*>(e)); },
        [](void* e, std::size_t i) { *static_cast<T*>(e) = static_cast<T>(i); }};
    return {Tag::Enum, nullptr, &ops};
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::elem;
    static const ListOps ops{
        sizeof(E),
        [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); },
        [](void* l, std::size_t n) { static_cast<T*>(l)->reserve(n); },
        [](const void* l) { return static_cast<const T*>(l)->size(); },
        [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const T*>(l))[i]; },
        is_vector<T>::max_elements};
    return {Tag::List, &kind_of<E>(), &ops};
  } else if constexpr (is_string_map<T>::value) {
    using E = typename is_string_map<T>::elem;
    static const MapOps ops{
        sizeof(E),
        [](void* m, std::string&& key) -> void* {
          auto& map = *static_cast<T*>(m);
          auto& slot = map[std::move(key)];
          slot = E{};
          return &slot;
        },
        [](const void* m) { return static_cast<const T*>(m)->size(); },
        [](const void* m, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
          for (const auto& [k, v] : *static_cast<const T*>(m)) fn(ctx, k, &v);
        },
        [](void* m, std::size_t n) {
          if constexpr (requires(T& t) { t.reserve(n); }) static_cast<T*>(m)->reserve(n);
        },
        nullptr,
        max_entries_of<T>::value};
    return {Tag::Map, &kind_of<E>(), &ops};
  } else if constexpr (is_uuid_map<T>::value) {
    using E = typename is_uuid_map<T>::elem;
    static const MapOps ops{
        sizeof(E),
        [](void* m, std::string&& key) -> void* {
          auto& slot = (*static_cast<T*>(m))[*Uuid::parse(key)];
          slot = E{};
          return &slot;
        },
        [](const void* m) { return static_cast<const T*>(m)->size(); },
        [](const void* m, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
          for (const auto& [k, v] : *static_cast<const T*>(m)) fn(ctx, k.to_string(), &v);
        },
        [](void*, std::size_t) {},
        [](std::string_view key) -> std::string {
          auto id = Uuid::parse(key);
          return id ? std::string() : "UUID parsing failed: " + id.error();
        },
        max_entries_of<T>::value};
    return {Tag::Map, &kind_of<E>(), &ops};
  } else if constexpr (is_optional<T>::value) {
    using E = typename is_optional<T>::elem;
    static const OptionalOps ops{
        [](const void* o) { return static_cast<const T*>(o)->has_value(); },
        [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); },
        [](const void* o) -> const void* { return &**static_cast<const T*>(o); }};
    return {Tag::Optional, &kind_of<E>(), &ops};
  } else if constexpr (is_double_array<T>::value) {
    Kind k{Tag::Numbers};
    k.count = std::tuple_size_v<T>;
    return k;
  } else {
    static_assert(dependent_false<T>, "no record kind for this type");
  }
}

template <class R, class M>
std::size_t offset_of(M R::*member) {
  // The address of a member of storage that is never constructed: only used for arithmetic.
  union Probe {
    char none;
    R r;
    Probe() {}
    ~Probe() {}
  };
  static Probe probe;
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.r.*member)) -
                                  reinterpret_cast<const char*>(&probe.r));
}

// The type-erased engine (record/src).
std::expected<void, Error> read_from_value(const Kind& k, void* out, Value&& v, bool tracked);
std::expected<void, Error> read_from_text(const Kind& k, void* out, std::string_view text);
std::expected<Value, Error> write_to_value(const Kind& k, const void* in);
std::expected<std::string, Error> write_to_text(const Kind& k, const void* in, bool indented);

}  // namespace detail

template <class T>
const Kind& kind_of() {
  static const Kind k = detail::make_kind<T>();
  return k;
}

// One field of a record: its JSON key, its member, how it is read and written.
template <class R, class M>
FieldShape field(std::string_view key, M R::*member, Presence presence = Presence::Auto,
                 Omit omit = Omit::Never) {
  if (presence == Presence::Auto) {
    presence = detail::is_optional<M>::value ? Presence::Optional : Presence::Required;
  }
  return FieldShape{key, &kind_of<M>(), detail::offset_of(member), presence, omit};
}
template <class R, class M>
FieldShape field(std::string_view key, M R::*member, Omit omit) {
  return field(key, member, Presence::Auto, omit);
}

template <class R, class... Alts>
Shape Shape::tagged(std::string_view enum_name, std::string_view tag_key,
                    std::variant<Alts...> R::*member, std::initializer_list<VariantName> names) {
  using V = std::variant<Alts...>;
  static_assert(sizeof...(Alts) > 0);
  Shape s(Form::Tagged, enum_name, {}, Strictness::SkipUnknown);
  s.tag_key_ = tag_key;
  s.variant_offset = detail::offset_of(member);
  s.variant_index = [](const void* v) { return static_cast<const V*>(v)->index(); };
  auto it = names.begin();
  auto add = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using A = std::variant_alternative_t<I, V>;
    VariantName n = it != names.end() ? *it++ : VariantName{};
    std::string_view desc = n.name.empty() ? n.tag : n.name;
    s.alternatives_.push_back(Alternative{
        n.tag, std::string(enum_name) + "::" + std::string(desc), &A::record_shape,
        [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); },
        [](const void* v) -> const void* { return &std::get<I>(*static_cast<const V*>(v)); }});
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (add(std::integral_constant<std::size_t, I>{}), ...);
  }(std::index_sequence_for<Alts...>{});
  return s;
}

// Reading. The value is consumed: texts, lists and nested values are moved into the record.
template <class T>
std::expected<T, Error> from_value(Value v) {
  T out{};
  if (auto r = detail::read_from_value(kind_of<T>(), &out, std::move(v), false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// As from_value, with the path of the failing place in Error::path ("parts[2].orientation").
template <class T>
std::expected<T, Error> from_value_tracked(Value v) {
  T out{};
  if (auto r = detail::read_from_value(kind_of<T>(), &out, std::move(v), true); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Straight from JSON text: keys in document order, repeated keys fail with "duplicate field",
// errors end with " at line L column C", only whitespace may follow.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  T out{};
  if (auto r = detail::read_from_text(kind_of<T>(), &out, text); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Writing into a value tree (keys sorted). Fails only for a path that is not valid UTF-8.
template <class T>
std::expected<Value, Error> write_value(const T& v) {
  return detail::write_to_value(kind_of<T>(), &v);
}
// The same, for records without path fields; throws std::runtime_error on a failed write.
template <class T>
Value to_value(const T& v) {
  auto r = detail::write_to_value(kind_of<T>(), &v);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// Writing straight to text in declaration order: compact, or indented by two spaces.
template <class T>
std::expected<std::string, Error> write_text(const T& v, bool indented = false) {
  return detail::write_to_text(kind_of<T>(), &v, indented);
}
template <class T>
std::string to_text(const T& v, bool indented = false) {
  auto r = detail::write_to_text(kind_of<T>(), &v, indented);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// Plain enumerations as text.
template <class E>
std::string_view enum_text(E e) {
  return record_enum(e).names.at(static_cast<std::size_t>(e));
}
// "unknown variant `x`, expected ..." on failure.
std::expected<std::size_t, std::string> identify_variant(const EnumShape& shape,
                                                         std::string_view name);
template <class E>
std::expected<E, std::string> parse_enum(std::string_view text) {
  auto i = identify_variant(record_enum(E{}), text);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& names);

// The reading operations under the names the rest of the agent knows them by.

template <class T>
std::expected<T, Error> read_record(Value v) {
  return from_value<T>(std::move(v));
}
template <class T>
std::expected<T, Error> read_record_tracked(Value v) {
  return from_value_tracked<T>(std::move(v));
}
// A method's params (null when the request has none). The router answers a failure with
// InvalidParams and the error's message.
template <class T>
std::expected<T, Error> read_params(Value params) {
  return from_value<T>(std::move(params));
}
// The field a key names: its index; fields().size() for a key the record skips; or the
// "unknown field" error of a record that refuses unknown keys.
std::expected<std::size_t, std::string> identify_field(const Shape& shape, std::string_view key);

template <class E>
std::expected<std::vector<E>, Error> read_list(Value v) {
  return from_value<std::vector<E>>(std::move(v));
}
template <class E>
std::expected<std::optional<std::vector<E>>, Error> read_optional_list(Value v) {
  return from_value<std::optional<std::vector<E>>>(std::move(v));
}
template <std::size_t N>
std::expected<std::array<double, N>, Error> read_number_array(Value v) {
  return from_value<std::array<double, N>>(std::move(v));
}
template <class V>
std::expected<std::map<std::string, V>, Error> read_map(Value v) {
  return from_value<std::map<std::string, V>>(std::move(v));
}
// A whole text holding null or a value of the kind.
template <class T>
std::expected<std::optional<T>, Error> read_optional_value(std::string_view text) {
  return from_text<std::optional<T>>(text);
}
// A whole text holding null (none, never a JSON null) or any value.
std::expected<std::optional<Value>, Error> read_optional_json_value(std::string_view text);

inline std::expected<std::size_t, std::string> identify_value_name(const EnumShape& shape,
                                                                   std::string_view name) {
  return identify_variant(shape, name);
}
template <class E>
std::expected<E, Error> read_named_value(Value v) {
  return from_value<E>(std::move(v));
}
template <class E>
Value write_named_value(E e) {
  return Value(std::string(enum_text(e)));
}

}  // namespace record
