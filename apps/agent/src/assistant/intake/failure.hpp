#pragma once
// Why an attachment was not taken in: one record per problem, shown to the model under
// "warnings" of the attachments note, tagged by "kind".
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace assistant::intake {

struct IntakeFailure {
  struct NeedsManualDownload {
    std::string url;
  };
  struct Unsupported {
    std::string name;
  };
  struct LimitExceeded {
    std::string name;
    std::string what;
  };
  struct DownloadFailed {
    std::string url;
    std::string message;
  };
  struct Unreadable {
    std::string name;
    std::string message;
  };
  struct VantrelProject {
    std::string name;
  };
  struct NoModelsFound {};

  std::variant<NeedsManualDownload, Unsupported, LimitExceeded, DownloadFailed, Unreadable,
               VantrelProject, NoModelsFound>
      value;
};

// {"kind": ..., the variant's own members}; every value a text.
nlohmann::json to_json(const IntakeFailure& failure);

}  // namespace assistant::intake
