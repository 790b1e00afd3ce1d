#pragma once
// Where a change to the presets comes from: the kind of client whose call makes it. The change
// log records it, and a person's change made through an assistant client is held to what the
// assistant may write. The RPC side tells it from the call (dispatch/edit_source.hpp); background
// work has none.

namespace profile {

enum class EditClient { Window, Mcp, External };

struct EditSource {
  EditClient client = EditClient::External;
};

}  // namespace profile
