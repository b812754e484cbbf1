// The song import routes: POST "/songs" (multipart, streamed to disk), "/cloud/account", the
// retry and discard of a failed import, "/jobs/{job_id}", "/has-drums" and POST "/replace-gp".
#pragma once

#include <memory>

#include "platform/http_routes.h"

namespace app {

struct AppState;

void register_import_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

}  // namespace app
