// Constants and pieces of the handshake with the host.
#pragma once

#include <string>
#include <vector>

namespace grpcplugin {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr const char* kMagicCookieKey = "vantora_plugin_type";
inline constexpr const char* kMagicCookieValue = "datasource";

// Picks the highest served version the host lists in its comma-separated
// text, or the lowest served one when none matches. Entries that are not
// integers are reported on standard error and skipped.
int NegotiateProtocolVersion(const std::string& hostVersions, const std::vector<int>& served);

// "1|<version>|unix|<address>|grpc|<cert>" plus "|true" when the host set
// the multiplexing variable, and a line feed.
std::string HandshakeLine(int appVersion, const std::string& address, const std::string& certBase64,
                          bool multiplexFieldSet);

// Routes gRPC core's own diagnostics into the framework logger.
void RouteGRPCLogs();

}  // namespace grpcplugin
