#pragma once
// One desktop's proxy settings, as the engine changes and restores them. Each
// desktop (gnome.hpp, kde.hpp) keeps its part of the saved copy; apply and
// restore (settings.hpp) hold the rules around the state file for all of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "bypass/system_proxy/child.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

// The runs of one program for one apply or restore, each within the child
// limits: once a run has timed out the program is taken as hung, and the
// remaining runs fail at once without starting it.
class ToolRuns {
 public:
  explicit ToolRuns(std::string program) : program_(std::move(program)) {}
  const std::string& program() const { return program_; }
  // `step` names the call in every error text; a limit adds
  // "{program} timed out" or "{program} printed too much".
  result<ChildOutput> run(const std::string& step, std::vector<std::string> argv);

 private:
  std::string program_;
  bool hung_ = false;
};

// Threads: one apply or restore at a time, on the caller's thread.
class Desktop {
 public:
  enum class Kind { gnome, kde };
  virtual ~Desktop() = default;
  virtual Kind kind() const = 0;
  // Fills in the part of `saved` this desktop changes, where it is not
  // there yet (an older saved copy may lack some keys). True when it added any.
  virtual result<bool> read_missing(SavedProxy& saved) = 0;
  // Points the desktop at 127.0.0.1:port; stops at the first failure.
  virtual result<void> point_at(std::uint16_t port) = 0;
  // Writes back this desktop's part of `saved`, every key even after one
  // fails (not after a run timed out); the first failure.
  virtual result<void> put_back(const SavedProxy& saved) = 0;
};

// Whether some PATH entry holds a regular file of that name.
bool on_path(std::string_view program);

}  // namespace halvane::system_proxy
