/*
 * Turns path and file checks into optional RPC errors, where an empty optional means no objection
 * was found. The checks go from text to file: the string is judged first, then an opened file,
 * then whether an open descriptor belongs to the agent's own files.
 */
#include "dispatch/caller_files.hpp"

#include "base/caller_files.hpp"
#include "base/utf8.hpp"

namespace dispatch {

std::optional<server::RpcError> refuse_unusable_path(std::string_view name, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return server::RpcError::invalid_params(std::string(name) + " holds a NUL character");
  }
  // Runs second, so a path that is both overlong and holds a NUL is reported for the NUL.
  if (auto refusal = base::path_length_refusal(path)) {
    return server::RpcError::invalid_params(std::string(name) + " " + *refusal);
  }
  return std::nullopt;
}

bool is_refused_open(const base::CallerFileError& error) {
  // Comparing with `std::errc` matches by portable condition, not by the platform's raw error
  // number.
  return error.code() == base::not_a_regular_file() || error.code() == std::errc::filename_too_long;
}

std::optional<server::RpcError> refuse_irregular_file(std::string_view name,
                                                      const std::string& path) {
  if (auto refused = refuse_unusable_path(name, path)) return refused;
  try {
    (void)base::CallerFile::open(path);
  } catch (const base::CallerFileError& e) {
    // Other open errors fall through to the empty result, so an empty result does not prove that
    // the file exists.
    if (is_refused_open(e)) return server::RpcError::invalid_params(e.what());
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
