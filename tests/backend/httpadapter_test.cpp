// Resource calls served by an HTTP handler.
#include <gtest/gtest.h>

#include "backend/resource/httpadapter/httpadapter.h"

using namespace httpadapter;

namespace {

// Runs the HTTP adapter without a network: serve wraps a lambda as the handler, passes it one
// resource request and records both the request the handler saw and every response sent, in order.
// The tests then check how targets, status codes, headers and flushes are translated, and try the
// content sniffer directly.
struct Served {
  std::vector<backend::CallResourceResponse> sent;
  Request seen;
};

Served serve(backend::CallResourceRequest req, std::function<void(ResponseWriter&, const Request&)> fn) {
  Served out;
  auto h = New(std::make_shared<HandlerFunc>([&](ResponseWriter& w, const Request& r) {
    out.seen = r;
    fn(w, r);
  }));
  backend::CallResourceResponseSenderFunc sender([&](const backend::CallResourceResponse& r) {
    out.sent.push_back(r);
    return base::Error();
  });
  // An error object tests true when it holds an error, so this expects success. Both callbacks
  // refer to locals of this function and must not be used after it returns.
  EXPECT_FALSE(h->CallResource(base::Context::Background(), &req, &sender));
  return out;
}

backend::CallResourceRequest request(std::string path, std::string url) {
  backend::CallResourceRequest r;
  r.Path = std::move(path);
  r.URL = std::move(url);
  r.Method = "GET";
  return r;
}

}  // namespace

TEST(HTTPAdapter, TargetAndSniffedJSON) {
  auto s = serve(request("spec", "spec?x=1"), [](ResponseWriter& w, const Request&) { w.Write(R"({"a":1})"); });
  // The path gains a leading slash and the query is kept: "spec?x=1" becomes "/spec?x=1".
  EXPECT_EQ(s.seen.Target, "/spec?x=1");
  EXPECT_FALSE(s.seen.Body.has_value());
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].Status, 200);
  // Sniffing does not recognise JSON, so a handler that wants a JSON type has to set it itself.
  EXPECT_EQ(s.sent[0].Headers.at("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(s.sent[0].Body, R"({"a":1})");
}

TEST(HTTPAdapter, WriteHeaderOnlyAndNoSniffAfterWriteHeader) {
  auto s = serve(request("x", "x"), [](ResponseWriter& w, const Request&) { w.WriteHeader(501); });
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].Status, 501);
  EXPECT_TRUE(s.sent[0].Body.empty());
  auto s2 = serve(request("x", "x"), [](ResponseWriter& w, const Request&) {
    // "<html>" alone would be sniffed as text/html, but the explicit WriteHeader settles the
    // headers before any body is seen.
    w.WriteHeader(200);
    w.Write("<html>");
  });
  EXPECT_EQ(s2.sent[0].Headers.count("Content-Type"), 0u);
}

TEST(HTTPAdapter, FlushStreamsChunks) {
  auto s = serve(request("x", "x"), [](ResponseWriter& w, const Request&) {
    w.Write("a");
    // Flush sends "a" at once with status 200; "b" follows as a second response with status 0 and
    // no headers.
    w.Flush();
    w.Write("b");
  });
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[0].Status, 200);
  EXPECT_EQ(s.sent[0].Body, "a");
  EXPECT_EQ(s.sent[1].Status, 0);
  EXPECT_TRUE(s.sent[1].Headers.empty());
  EXPECT_EQ(s.sent[1].Body, "b");
}

TEST(HTTPAdapter, BadURLAndMethod) {
  auto h = New(std::make_shared<HandlerFunc>([](ResponseWriter&, const Request&) {}));
  backend::CallResourceResponseSenderFunc sender([](const backend::CallResourceResponse&) { return base::Error(); });
  // The control byte 0x01 makes the URL invalid, so an error is expected here.
  auto req = request("x", "x\x01y");
  EXPECT_TRUE(h->CallResource(base::Context::Background(), &req, &sender));
  req = request("x", "x");
  req.Method = "BAD METHOD";
  EXPECT_EQ(h->CallResource(base::Context::Background(), &req, &sender).Message(), "net/http: invalid method \"BAD METHOD\"");
}

// The binary rows give their length explicitly; without it the row starting with a zero byte would
// become an empty string and sniff as plain text.
TEST(HTTPAdapter, Sniffing) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"%PDF-1.4", "application/pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}
