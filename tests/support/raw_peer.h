// A tiny in-process HTTP/1.1 peer on 127.0.0.1 for tests that need to see
// the exact bytes a client sent or to misbehave on purpose: each connection
// gets one answer built by a handler from the request, then is closed. In
// silent mode it accepts connections and never reads or writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace support {

struct RawRequest {
  std::string method, target;  // the request line's method and target, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return "";
  }
};

// A JSON string literal of s (quotes, backslashes and controls escaped).
inline std::string JSONQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "HTTP/1.1 <status>" with a JSON body.
inline std::string JSONAnswer(const std::string& status, const std::string& body,
                              const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

class RawPeer {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;
  // handler empty: silent mode.
  explicit RawPeer(Handler handler)
      : handler_(std::move(handler)),
        listener_(64, handler_ ? support::LoopbackListener::OnConnection(
                                     [this](int c, const std::string&) { serve(c); })
                               : nullptr) {}
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int Port() const { return listener_.Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Accepted() const { return listener_.Accepted(); }

 private:
  void serve(int c) {
    std::string buf;
    char tmp[8192];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    RawRequest req;
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), v);
    }
    size_t want = static_cast<size_t>(std::atol(req.Header("Content-Length").c_str()));
    while (rest.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      rest.append(tmp, static_cast<size_t>(n));
    }
    req.body = rest;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    std::string answer = handler_(req);
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  Handler handler_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<RawRequest> requests_;
  LoopbackListener listener_;  // last: its workers use the members above
};

}  // namespace support
