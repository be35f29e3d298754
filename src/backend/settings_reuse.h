// The host sends the same data source settings and user with every call:
// the last ones made for each data source (by uid) and user (by login) are
// handed out again while every field is equal to the message, so that a call
// neither copies nor allocates them (they are never changed once made).
#pragma once

#include <functional>
#include <memory>

#include "backend/plugin_context.h"
#include "pluginv2/backend.pb.h"

namespace backend::convert {

// The settings equal to s (of plugin pluginID) made before, else make()'s,
// kept for the next call.
std::shared_ptr<const DataSourceInstanceSettings> ReuseDataSourceSettings(
    const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID,
    const std::function<DataSourceInstanceSettings()>& make);

// The user equal to u made before, else make()'s, kept for the next call.
std::shared_ptr<const User> ReuseUser(const pluginv2::User& u, const std::function<User()>& make);

}  // namespace backend::convert
