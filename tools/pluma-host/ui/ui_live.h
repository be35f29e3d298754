// POST /api/live {channel}: the playground follows a query's live channel
// for the page, each packet sent as a server-sent event ("data: <frame
// JSON>"), an "error" event when the stream fails, an "end" event when the
// plugin ends it. The stream stops (its RunStream cancelled) when the page
// closes the connection; a few such follows at a time.
#pragma once

#include <string>

#include "ui_api.h"
#include "ui_server.h"

namespace plumahost::ui {

inline constexpr int kMaxLiveFollows = 4;

HttpResponse FollowLiveForPage(const PluginLink& link, const std::string& body);

// One server-sent event with data (each of its lines a "data:" line).
std::string ServerSentEvent(const std::string& event, const std::string& data);

}  // namespace plumahost::ui
