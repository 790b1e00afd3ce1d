#include "dispatch/reply_text.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "dispatch/profile_rpc.hpp"
#include "http/error_body.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace dispatch {
namespace {

constexpr std::size_t kBodyCharacters = 200;

template <class E>
std::optional<E> enum_param(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return std::nullopt;
  auto read = record::from_value<E>(*it);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

std::string error_text_from_body(std::string_view body) {
  if (auto field = http::json_error_field(body)) return std::move(*field);
  std::size_t i = 0;
  for (std::size_t n = 0; n < kBodyCharacters && i < body.size(); ++n) {
    base::next_code_point(body, i);
  }
  return std::string(body.substr(0, i));
}

std::optional<record::SettingScope> scope_param(const nlohmann::json& params,
                                                std::string_view name) {
  return enum_param<record::SettingScope>(params, name);
}

std::optional<record::PresetKind> kind_param(const nlohmann::json& params, std::string_view name) {
  return enum_param<record::PresetKind>(params, name);
}

std::optional<record::ExternalFormat> external_format_param(const nlohmann::json& params,
                                                            std::string_view name) {
  return enum_param<record::ExternalFormat>(params, name);
}

std::optional<record::PresetAssetKind> asset_kind_param(const nlohmann::json& params,
                                                        std::string_view name) {
  return enum_param<record::PresetAssetKind>(params, name);
}

std::optional<std::uint32_t> u32_param(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return u32_value(*it);
}

}  // namespace dispatch
