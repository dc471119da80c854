#pragma once
// What a check offers (kept free of Asio so the manifest code builds anywhere).
#include <optional>
#include <string>

namespace halvane::updater {

struct Update {
  std::string version;
  std::optional<std::string> body;  // release notes
  std::optional<std::string> date;  // pub_date as given
  std::string url;
  std::string signature;  // base64 of the whole .minisig file
};

}  // namespace halvane::updater
