#include "dispatch/caller_files.hpp"

#include "base/caller_files.hpp"

namespace dispatch {

std::optional<server::RpcError> refuse_irregular_file(const std::string& path) {
  try {
    (void)base::CallerFile::open(path);
  } catch (const base::CallerFileError& e) {
    if (e.code() == base::not_a_regular_file()) return server::RpcError::invalid_params(e.what());
  }
  return std::nullopt;
}

}  // namespace dispatch
