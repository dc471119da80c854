#pragma once
// The desktop proxy settings of this session, whichever desktops it has
// (gnome.hpp, kde.hpp), and the rules around the saved copy for all of them.
// Every call blocks until the tools' processes have exited.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace halvane::system_proxy {

// After a write that failed part-way, when putting the saved copy back failed
// too: "{write error}; {put_back_failed_text}: {restore error}".
inline constexpr std::string_view put_back_failed_text = "putting the saved settings back failed";

// All or nothing. Saves the current settings of this session's desktops to
// the state file (written and synced, else nothing changes), then points each
// at 127.0.0.1:port. If a write fails, every saved key is written back
// at once and the file is deleted only when all of them succeeded; a copy left
// behind is what the next stop or start-up restores from.
// Returns what was in force before: the copy in a state file already on disk,
// which is then left as it is.
// Fails with gsettings_missing_text or kde_tools_missing_text when the session
// needs a tool that is absent; nothing is changed then.
result<SavedProxy> apply(std::uint16_t port);
// Writes every saved key of every desktop the copy has keys for (all but
// after a run timed out: the tool is hung) and deletes the state file only
// when every write succeeded. Returns the first failure.
result<void> restore(const SavedProxy& saved);

}  // namespace halvane::system_proxy
