#pragma once
// The model part reader that spreads a large part over threads: one thread inflates, the calling
// thread parses the document's structure, and runs of <vertex/> and <triangle/> tags go to
// parsers of their own on worker threads. A run is cut only where the structure's parser stands
// between two tags inside a mesh, and each run must parse as element content on its own, so the
// outcome is the one-pass outcome. Any failure gives up, and the caller reads the part again in
// one pass for the text of the first fault.

#include <cstddef>
#include <optional>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {

struct SplitOptions {
  size_t block_bytes = size_t{1} << 20;   // inflated bytes per block handed between threads
  size_t carry_bytes = size_t{64} << 10;  // longest tag carried across a block boundary
  size_t run_bytes = size_t{256} << 10;   // bytes of tags per run given to a worker
  unsigned workers = 0;                   // 0: from the number of processors
  size_t* runs_cut = nullptr;             // counts the runs sent to workers, for tests
};

// Nothing when the reading failed or gave up.
std::optional<ModelPart> parse_model_xml_split(const ByteSource& read, uint64_t max_mesh_elements,
                                               const SplitOptions& options = {},
                                               ModelElements* model = nullptr);

}  // namespace model_intake::three_mf
