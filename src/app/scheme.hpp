#pragma once
// Serves the embedded front end to the web view over the app's own URL scheme.
#include <webkit2/webkit2.h>

#include "app/assets.hpp"

namespace halvane::app {

// The table must outlive the context.
void register_scheme(WebKitWebContext* context, const AssetTable& table);

}  // namespace halvane::app
