// The SOCKS version 5 protocol pieces shared by the client dialer and the
// loopback bridge: reply codes and the client side of a CONNECT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/conn.h"
#include "backend/proxy/options.h"
#include "base/error.h"

namespace proxy::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNoAcceptable = 0xff;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTTLExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// "general SOCKS server failure", ..., "unknown code: N".
std::string ReplyText(uint8_t code);

// Negotiates the method (username/password when auth is given, offered
// beside "no authentication"), authenticates and sends CONNECT host:port,
// the host as a domain name unless it is an IP literal (the proxy resolves
// names). Reads the whole reply.
base::Error Connect(Conn& c, const std::optional<AuthOptions>& auth, std::string_view host, uint16_t port,
                    const IOControl& io);

}  // namespace proxy::socks5
