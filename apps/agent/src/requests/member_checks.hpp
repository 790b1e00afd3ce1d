#pragma once
// The checks a handler makes of its members, each answered with the method's own refusal, so that
// it states its params in a few lines in the order it checks them (the first refusal wins):
//
//   const auto p = read_members<requests::PresetDeleteParams>(call.params);
//   auto id = requests::uuid(p.id, missing("id"), not_a_preset_id("id"));
//   if (!id) return std::unexpected(id.error());
//   auto detach = requests::optional(p.detach_heirs, [](const requests::Lack&) {
//     return RpcError::invalid_params("detach_heirs must be a boolean");
//   });
//
// A refusal is a function of the lack, called only when the member fails; it returns the method's
// error (or a std::unexpected of it), and the check returns std::expected of the value and that
// error. The reader's own error travels with the lack for the methods that answer it.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "record/error.hpp"
#include "record/uuid.hpp"
#include "requests/member.hpp"

namespace requests {

// Why a member gave no value of its kind.
struct Lack {
  enum Kind { absent, null, mistyped };
  Kind kind;
  const record::Error& reader;  // the reader's error; its message is empty when absent
};

// Whether the member is a list longer than its bound (record::AtMost): a refusal that names
// the bound, never one that says the member is missing or of another kind.
inline bool past_its_bound(const Lack& lack) {
  return lack.kind == Lack::mistyped &&
         lack.reader.message.starts_with("invalid length, expected at most ");
}

// The lack of a member that did not read.
template <class T>
Lack lack_of(const Member<T>& member) {
  const Lack::Kind kind = !member.present ? Lack::absent
                          : member.null   ? Lack::null
                                          : Lack::mistyped;
  return Lack{kind, member.read.error()};
}

namespace detail {
template <class E>
struct Refused {
  using type = E;
  static E error(E e) { return e; }
};
template <class E>
struct Refused<std::unexpected<E>> {
  using type = E;
  static E error(std::unexpected<E> e) { return std::move(e).error(); }
};
template <class F, class... Args>
using RefusalOf = Refused<std::remove_cvref_t<std::invoke_result_t<F&, Args...>>>;
}  // namespace detail

// A member the method needs: its value, or the refusal of its lack (absent, null or of another
// kind; a member read as any value takes null as a value and lacks only when absent).
template <class T, class Refuse>
auto required(const Member<T>& member, Refuse&& refuse)
    -> std::expected<T, typename detail::RefusalOf<Refuse, const Lack&>::type> {
  using R = detail::RefusalOf<Refuse, const Lack&>;
  if (member.read) return *member.read;
  return std::unexpected(R::error(refuse(lack_of(member))));
}

// A member the method may be given: none when absent or null, the refusal when of another kind.
template <class T, class Refuse>
auto optional(const Member<T>& member, Refuse&& refuse)
    -> std::expected<std::optional<T>, typename detail::RefusalOf<Refuse, const Lack&>::type> {
  using R = detail::RefusalOf<Refuse, const Lack&>;
  if (!member.given()) return std::optional<T>();
  if (member.read) return std::optional<T>(*member.read);
  return std::unexpected(R::error(refuse(lack_of(member))));
}

// A text member that names a UUID: the refusal of its lack as for required(), and
// `malformed(text, why)` for a text that is no UUID (why: the parser's reason).
template <class Refuse, class Malformed>
auto uuid(const Member<std::string>& member, Refuse&& refuse, Malformed&& malformed)
    -> std::expected<record::Uuid, typename detail::RefusalOf<Refuse, const Lack&>::type> {
  using R = detail::RefusalOf<Refuse, const Lack&>;
  using M = detail::RefusalOf<Malformed, const std::string&, const std::string&>;
  static_assert(std::is_same_v<typename R::type, typename M::type>,
                "a member's refusals are of one kind");
  if (!member.read) return std::unexpected(R::error(refuse(lack_of(member))));
  auto id = record::Uuid::parse(*member.read);
  if (!id) return std::unexpected(M::error(malformed(*member.read, id.error())));
  return *id;
}

// A UUID or null: none when absent or null, else as uuid() (a text of another kind is the
// refusal of its lack). A method that tells absent from null asks member.present first.
template <class Refuse, class Malformed>
auto uuid_or_null(const Member<std::string>& member, Refuse&& refuse, Malformed&& malformed)
    -> std::expected<std::optional<record::Uuid>,
                     typename detail::RefusalOf<Refuse, const Lack&>::type> {
  if (!member.given()) return std::optional<record::Uuid>();
  auto id = uuid(member, std::forward<Refuse>(refuse), std::forward<Malformed>(malformed));
  if (!id) return std::unexpected(std::move(id).error());
  return std::optional<record::Uuid>(*id);
}

}  // namespace requests
