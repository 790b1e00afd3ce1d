#include "dispatch/caller_files.hpp"

#include "base/caller_files.hpp"
#include "base/utf8.hpp"

namespace dispatch {

std::optional<server::RpcError> refuse_nul_path(std::string_view name, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return server::RpcError::invalid_params(std::string(name) + " holds a NUL character");
}

std::optional<server::RpcError> refuse_irregular_file(std::string_view name,
                                                      const std::string& path) {
  if (auto refused = refuse_nul_path(name, path)) return refused;
  try {
    (void)base::CallerFile::open(path);
  } catch (const base::CallerFileError& e) {
    if (e.code() == base::not_a_regular_file()) return server::RpcError::invalid_params(e.what());
  }
  return std::nullopt;
}

std::optional<server::RpcError> refuse_agent_file(std::string_view name,
                                                  const base::CallerFile& file,
                                                  const std::filesystem::path& data_dir) {
  return refuse_agent_file(name, file, base::OwnFiles::learn(data_dir));
}

std::optional<server::RpcError> refuse_agent_file(std::string_view name,
                                                  const base::CallerFile& file,
                                                  const base::OwnFiles& own) {
  if (!own.holds(file.fd())) return std::nullopt;
  return server::RpcError::invalid_params(
      std::string(name) + " lies in the agent's data folder: " + base::excerpt(file.path()));
}

}  // namespace dispatch
