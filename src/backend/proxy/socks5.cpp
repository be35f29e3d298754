/*
 * Runs the client side of a SOCKS5 handshake on an open connection, strictly in turn: greeting,
 * method choice, optional login, CONNECT request, reply. Each write is followed by a read of exact
 * length, so no byte of the tunnelled stream is consumed. An empty Error means the connection now
 * carries data to the target. After any error the exchange may have stopped halfway, so the
 * connection cannot be used for another attempt.
 */
#include "backend/proxy/socks5.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace proxy::socks5 {

std::string ReplyText(uint8_t code) {
  switch (code) {
    case kSucceeded: return "succeeded";
    case kGeneralFailure: return "general SOCKS server failure";
    case kNotAllowed: return "connection not allowed by ruleset";
    case kNetworkUnreachable: return "network unreachable";
    case kHostUnreachable: return "host unreachable";
    case kConnectionRefused: return "connection refused";
    case kTTLExpired: return "TTL expired";
    case kCommandNotSupported: return "command not supported";
    case kAddressTypeNotSupported: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

base::Error Connect(Conn& c, const std::optional<AuthOptions>& auth, std::string_view host, uint16_t port,
                    const IOControl& io) {
  // Without credentials only the first three bytes go out, 05 01 00; with them all four, 05 02 00
  // 02.
  const uint8_t greeting[4] = {kVersion, static_cast<uint8_t>(auth ? 2 : 1), kMethodNone, kMethodUserPass};
  if (auto err = WriteAll(c, reinterpret_cast<const char*>(greeting), auth ? 4 : 3, io)) return err;
  uint8_t sel[2];
  if (auto err = ReadFull(c, reinterpret_cast<char*>(sel), 2, io)) return err;
  if (sel[0] != kVersion) return base::Error::New("unexpected protocol version " + std::to_string(sel[0]));
  if (sel[1] == kMethodNoAcceptable) return base::Error::New("no acceptable authentication methods");
  if (sel[1] == kMethodUserPass) {
    // The proxy may name a method that was not offered; there is nothing to send it then.
    if (!auth) return base::Error::New("unsupported authentication method " + std::to_string(sel[1]));
    // Each length travels in one byte, hence the limit of 255. The check waits until the proxy
    // asks for a login, so unusable credentials do not matter to a proxy that wants none.
    if (auth->Username.empty() || auth->Username.size() > 255 || auth->Password.size() > 255 ||
        auth->Password.empty())
      return base::Error::New("invalid username/password");
    std::string up;
    // The login exchange has its own version number, 1, not kVersion. User "bob" with password
    // "pw" is sent as 01 03 bob 02 pw.
    up += '\x01';
    up += static_cast<char>(auth->Username.size());
    up += auth->Username;
    up += static_cast<char>(auth->Password.size());
    up += auth->Password;
    if (auto err = WriteAll(c, up.data(), up.size(), io)) return err;
    uint8_t st[2];
    if (auto err = ReadFull(c, reinterpret_cast<char*>(st), 2, io)) return err;
    if (st[0] != 0x01) return base::Error::New("invalid username/password version");
    if (st[1] != 0x00) return base::Error::New("username/password authentication failed");
  } else if (sel[1] != kMethodNone) {
    return base::Error::New("unsupported authentication method " + std::to_string(sel[1]));
  }

  std::vector<uint8_t> req{kVersion, kCmdConnect, 0};
  in_addr v4{};
  in6_addr v6{};
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req.push_back(kAtypIPv4);
    // inet_pton stores the address in network byte order, so its bytes are copied as they lie.
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    req.push_back(kAtypIPv6);
    auto* b = reinterpret_cast<const uint8_t*>(&v6);
    req.insert(req.end(), b, b + 16);
  } else {
    // The name's length has to fit in one byte and may not be zero.
    if (h.empty() || h.size() > 255) return base::Error::New("FQDN too long");
    req.push_back(kAtypDomain);
    req.push_back(static_cast<uint8_t>(h.size()));
    req.insert(req.end(), h.begin(), h.end());
  }
  // The port goes high byte first: 8080 is sent as 1f 90.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto err = WriteAll(c, reinterpret_cast<const char*>(req.data()), req.size(), io)) return err;

  uint8_t head[4];
  if (auto err = ReadFull(c, reinterpret_cast<char*>(head), 4, io)) return err;
  if (head[0] != kVersion) return base::Error::New("unexpected protocol version " + std::to_string(head[0]));
  // A refusal returns here with the rest of the reply unread; code 5 reads "unknown error
  // connection refused".
  if (head[1] != kSucceeded) return base::Error::New("unknown error " + ReplyText(head[1]));
  if (head[2] != 0) return base::Error::New("non-zero reserved field");
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4: rest = 4; break;
    case kAtypIPv6: rest = 16; break;
    case kAtypDomain: {
      uint8_t l;
      if (auto err = ReadFull(c, reinterpret_cast<char*>(&l), 1, io)) return err;
      rest = l;
      break;
    }
    default:
      return base::Error::New("unknown address type " + std::to_string(head[3]));
  }
  // The bound address is not used but must be drained, or its bytes would appear as the first data
  // from the target. An IPv4 reply leaves 4 + 2 = 6 bytes.
  std::string skip(rest + 2, '\0');  // bound address and port
  return ReadFull(c, skip.data(), skip.size(), io);
}

}  // namespace proxy::socks5
