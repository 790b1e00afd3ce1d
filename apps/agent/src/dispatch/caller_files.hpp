#pragma once
// Refusing, in a handler, a path a caller named before any work is done with it: a path holding
// a NUL character or too long for the file system, a file to read that is not a regular file (a
// FIFO, a device, a socket or a folder answers "invalid params: <path>: not a regular file"), and a
// file to send on that is one of the agent's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/caller_files.hpp"
#include "server/rpc_error.hpp"

namespace dispatch {

// A path no file can have, refused where the params are judged, for reading and for writing
// alike, and `name` the parameter that carried it:
// - the system reads a path only up to its first NUL, so such a path would name another file
//   than the one the caller wrote: "invalid params: <name> holds a NUL character";
// - a name or a whole path too long for the system would fail at the open, or for a destination
//   only when the work is done: "invalid params: <name> has a name longer than 255 bytes",
//   "invalid params: <name> is longer than 4095 bytes" (base::path_length_refusal).
std::optional<server::RpcError> refuse_unusable_path(std::string_view name, std::string_view path);

// Whether a caller's file that did not open is the caller's mistake, refused as invalid params
// with the error's own text, rather than a file the method reports missing in its own words: one
// that is not a regular file, and a name longer than its file system holds (which may be below
// the system's limit that refuse_unusable_path judges).
bool is_refused_open(const base::CallerFileError& error);

// refuse_unusable_path, then the refusal of a file that is not regular or is named too long, or
// none for a regular file and for a path that does not open at all (the method reports that in its
// own words). Opens without waiting; blocking only as long as the file system takes, so call it
// where the handler's file work runs.
std::optional<server::RpcError> refuse_irregular_file(std::string_view name,
                                                      const std::string& path);

// A file a caller names for the agent to read and send elsewhere must not be one of the agent's
// own (its database, the endpoint file with the session token): the open file is judged, by
// device and inode against every file of `data_dir`, so neither a hard link elsewhere nor a link
// switched after a check lets one through. Such a file is refused as "invalid params: <name>
// lies in the agent's data folder: <path>". Blocks on the file system: run it on the blocking
// pool, and read the file from the same descriptor afterwards.
std::optional<server::RpcError> refuse_agent_file(std::string_view name,
                                                  const base::CallerFile& file,
                                                  const std::filesystem::path& data_dir);

// The same against the data folder as a call learned it once (base::OwnFiles), for a call that
// judges many files.
std::optional<server::RpcError> refuse_agent_file(std::string_view name,
                                                  const base::CallerFile& file,
                                                  const base::OwnFiles& own);

}  // namespace dispatch
