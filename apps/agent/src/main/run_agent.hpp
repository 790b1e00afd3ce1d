#pragma once
// The agent body for `run`: builds every service in its fixed order, starts the /rpc listener,
// publishes the endpoint file, then waits for the console interrupt and shuts down.
#include <future>
#include <memory>

#include "main/cli.hpp"
#include "platform/data_folder_lock.hpp"

namespace base {
class LogCaptures;
class Runtime;
}  // namespace base

namespace keystore {
class Keystore;
}  // namespace keystore

namespace startup {

using KeystoreOpening = std::future<std::shared_ptr<const keystore::Keystore>>;
// Ready once the "agent build identity" line, which opens every log, has been written.
using BuildIdentityLine = std::future<void>;

// The data folder, held by this process from before anything in it is read to the process's end.
struct HeldDataFolder {
  platform::DataFolderLock lock;
  // The temporary files of earlier runs' writes, removed as the folder was taken.
  std::size_t removed_temporaries = 0;
};

// Creates the data folder when missing, takes its lock and removes the temporary files earlier
// runs left there. Throws base::Error: the data folder's errors, or the lock's refusal naming
// the folder and the process that holds it; a refused start has touched nothing in the folder.
HeldDataFolder hold_data_folder();

// Starts opening the keystore on a thread of its own. Its key derivation is most of a start and
// needs nothing but the data folder, so `run` starts it before anything else (the binary's hash
// among it); its failure surfaces where run_agent takes the result. Sets the private umask
// first, as run_agent does.
KeystoreOpening start_keystore_opening();

// `held` is hold_data_folder()'s. Returns after the interrupt; throws base::Error for the first
// fatal failure (before the listener is bound, no endpoint file is written). Nothing it logs comes
// before the line of `build_identity`, a failure included.
void run_agent(const Cli& cli, std::shared_ptr<base::LogCaptures> log_captures,
               base::Runtime& runtime, const HeldDataFolder& held, KeystoreOpening keystore_opening,
               BuildIdentityLine build_identity);

}  // namespace startup
