// Request building and answer classification without a network: URL
// composition and query encoding, host comparison, credentials, error
// sources, HTML detection, post-processing, custom rules, service error
// messages.
#include <gtest/gtest.h>

#include "base/format.h"
#include "experimental/status/classify.h"
#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/execute.h"

namespace pluginclient {
// Request building is private to the service's sender; these tests reach it.
struct ServiceClientTestAccess {
  // Passes an empty fourth argument to the sender, so the tests vary only method, path, body and
  // query values. The result unpacks into a request and an error.
  static auto getRequest(const ServiceClient& svc, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const UrlValues& values) {
    return svc.Sender().getRequest(method, path, body, {}, values);
  }
  // Works on req in place: the credentials end up in its headers, and the return value only says
  // whether that succeeded.
  static base::Error applyAuth(const ServiceClient& svc, httpclient::Request& req) {
    return svc.Sender().applyAuth(req);
  }
};
}  // namespace pluginclient

namespace pluginclient::testing {
namespace {

// Goes through Build, which returns null when construction fails, so the base and settings given
// here must be ones a client can be constructed from. No test in this file sends a request, so
// nothing needs to listen at the address.
ClientPtr offline(const std::string& base, const std::string& settings = "{}",
                  std::map<std::string, std::string> secure = {}) {
  return Build(TestSpec(base), settings, std::move(secure));
}

// The path is appended to the base as it stands, so a base ending in a slash gives "/base//get". A
// query string inside the path is discarded and replaced by the encoded values.
TEST(RequestBuilding, URLComposition) {
  auto c = offline("http://127.0.0.1:9/base/");
  const auto& svc = *c->Services.at("svc");
  auto [req, err] =
      ServiceClientTestAccess::getRequest(svc, "GET", "/get?dropped=1", std::nullopt, {{"b", {"2"}}, {"a", {"x y", "z&w"}}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(req);
  // Keys come out sorted, a before b although b was passed first, while the two values of a keep
  // their order. A space is encoded as + and the & inside a value as %26, so it cannot split the
  // parameter.
  EXPECT_EQ(req->URL, "http://127.0.0.1:9/base//get?a=x+y&a=z%26w&b=2");
  // An absent body stays absent, which is distinct from an empty one, and building the request
  // adds no headers: credentials come from the separate applyAuth step.
  EXPECT_FALSE(req->Body);
  EXPECT_TRUE(req->Headers.Empty());
  // A body that is given is kept even for GET, and slashes inside the path are not escaped.
  auto [slash, err2] = ServiceClientTestAccess::getRequest(svc, "GET", "/items/a/b", std::string("{}"), {});
  ASSERT_FALSE(err2);
  EXPECT_EQ(slash->URL, "http://127.0.0.1:9/base//items/a/b");
  EXPECT_EQ(*slash->Body, "{}");

  // The unclosed IPv6 bracket does not stop the client from being constructed. The bad URL
  // surfaces when a request is built, as an error with no request beside it.
  auto bad = offline("http://[::1");
  auto [none, perr] = ServiceClientTestAccess::getRequest(*bad->Services.at("svc"), "GET", "/get", std::nullopt, {});
  EXPECT_FALSE(none);
  EXPECT_TRUE(perr);
}

// Scheme, host and port must all agree with the service's base URL, while path and query are
// ignored.
TEST(RequestBuilding, SameHost) {
  auto c = offline("https://api.example.test:8443/v1");
  const std::string& base = c->Services.at("svc")->Definition().baseUrl;
  // The qualified name is required, since the unqualified one would refer to the lambda variable
  // being declared.
  auto sameHost = [&base](const std::string& url) { return pluginclient::sameHost(base, url); };
  EXPECT_TRUE(sameHost("https://api.example.test:8443/v1/next?page=2"));
  // Without an explicit port, https means 443, which differs from the base's 8443.
  EXPECT_FALSE(sameHost("https://api.example.test/v1"));
  EXPECT_FALSE(sameHost("http://api.example.test:8443/v1"));
  EXPECT_FALSE(sameHost("https://evil.test:8443/v1"));
  // Text that is not an absolute URL counts as another host; it raises no error.
  EXPECT_FALSE(sameHost("not a url"));
}

// Header names compare without regard to case, so setting Authorization must overwrite
// "authorization" and not add a second value.
TEST(RequestBuilding, BasicAuthReplacesAnExistingHeader) {
  auto c = offline("http://127.0.0.1:9", R"({"services":{"svc":{"auth":{"id":"basic","username":"Aladdin"}}}})",
                   {{"svc.password", "open sesame"}});
  httpclient::Request req;
  req.Headers.Set("authorization", "old");
  ASSERT_FALSE(ServiceClientTestAccess::applyAuth(*c->Services.at("svc"), req));
  // Comparing the whole list of values proves that "old" is gone. The Basic scheme joins username
  // and password with a colon and encodes the result in base64.
  EXPECT_EQ(req.Headers.Values("Authorization"), std::vector<std::string>{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});
  auto noLogin = offline("http://127.0.0.1:9", R"({"services":{"svc":{"auth":{"id":"basic"}}}})");
  auto err = ServiceClientTestAccess::applyAuth(*noLogin->Services.at("svc"), req);
  // The error can be matched by its sentinel, whose text forms the first line of the message. The
  // second line names the field by the label the spec gives the user, "Login".
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailure()));
  EXPECT_EQ(err.Message(), "authentication failure\ninvalid/empty Login");
}

// A missing query parameter or failed authentication counts as downstream, also when wrapped with
// %w. A missing variable, a request that cannot be created and a plain error yield no source at
// all, which leaves the choice to the caller.
TEST(Classification, ErrorSources) {
  EXPECT_EQ(errorSourceFromErr(Tag(ErrMissingQueryParameter(), base::Error::New("x"))), status::SourceDownstream);
  EXPECT_EQ(errorSourceFromErr(base::Errorf("wrapped: %w", Tag(ErrAuthenticationFailure(), base::Error::New("x")))),
            status::SourceDownstream);
  EXPECT_EQ(errorSourceFromErr(Tag(ErrMissingVariable(), base::Error::New("x"))), std::nullopt);
  EXPECT_EQ(errorSourceFromErr(ErrUnableToCreateRequest()), std::nullopt);
  EXPECT_EQ(errorSourceFromErr(base::Error::New("plain")), std::nullopt);
  // The system call error sits two levels deep, inside a network error inside a URL error, and
  // classification has to reach it through both.
  auto refused = status::NewURLError("Get", "http://x", status::NewNetOpError("dial", "tcp", "x:80",
                                                                            status::NewSyscallError("connect", 111)));
  EXPECT_EQ(errorSourceFromErr(refused), status::SourceDownstream);
  // Both texts end in a cancelled context, so what decides is the nested Post to the token URL.
  EXPECT_TRUE(isTokenError("Get \"http://a\": Post \"http://t/oauth/token\": context canceled"));
  EXPECT_FALSE(isTokenError("Get \"http://a\": context canceled"));
  // Not every 5xx is blamed on the upstream: 501 is the plugin's own, while 204 and 302 count as
  // downstream.
  EXPECT_EQ(statusCodeSource(501), status::SourcePlugin);
  EXPECT_EQ(statusCodeSource(204), status::SourceDownstream);
  EXPECT_EQ(statusCodeSource(302), status::SourceDownstream);
}

// The Content-Type header is enough by itself, even with an empty body.
TEST(Classification, HtmlDetection) {
  httpclient::Response r;
  r.Headers.Set("Content-Type", "text/html; charset=utf-8");
  EXPECT_TRUE(IsHtmlResponse(r, ""));
  httpclient::Response j;
  j.Body = "<!doctype html><p>";
  // Without the header, a doctype alone does not make the answer HTML.
  EXPECT_FALSE(IsHtmlResponse(j, j.Body));
  j.Body = "{\"a\": \"<html>\"}";
  // The second argument is empty here, so the match comes from the response's own Body, where
  // "<html>" counts even inside a JSON string.
  EXPECT_TRUE(IsHtmlResponse(j, ""));
}

TEST(Framing, PostProcessAndRules) {
  auto f = std::make_shared<data::Frame>("f");
  f->Fields = {data::NewField<std::string>("a", {}, {"1"}), data::NewField<std::string>("b", {}, {"2"}),
               data::NewField<std::string>("c", {}, {"3"})};
  // The null frame is dropped. The column list {"b", "a"} only selects: the kept fields stay in
  // frame order, a then b, and c is removed.
  auto out = postProcessFrames({f, nullptr}, "http://x/q", {"b", "a"}, false);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->Fields.size(), 2u);
  EXPECT_EQ(out[0]->Fields[0]->Name, "a");
  EXPECT_EQ(out[0]->Fields[1]->Name, "b");
  EXPECT_EQ(out[0]->Meta->ExecutedQueryString, "http://x/q");
  // Both rules match "404 Not Found", so their order decides and the first wins. A match replaces
  // the whole message, not just the matched part; without a match the text is returned unchanged.
  std::vector<ErrorMessageReplacement> rules{{"Not Found", "gone"}, {"Found", "never reached first"}};
  EXPECT_EQ(applyCustomErrorMessage(rules, "status 404 Not Found"), "gone");
  EXPECT_EQ(applyCustomErrorMessage(rules, "all fine"), "all fine");
  ClientCustomizations cz;
  cz.CustomErrorMessages = rules;
  // The custom rules apply here too, and the response still carries one frame without fields, so
  // that the executed query remains visible next to the error.
  auto r = errorResponse(base::Error::New("404 Not Found"), "u", status::SourceDownstream, cz);
  EXPECT_EQ(r.Error.Message(), "gone");
  EXPECT_EQ(r.ErrorSource, "downstream");
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_TRUE(r.Frames[0]->Fields.empty());
  EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, "u");
}

// The steps share one response and one handler and change them as they go, so each check depends
// on the assignments before it.
TEST(ErrorHandler, Extraction) {
  httpclient::Response r;
  r.StatusCode = 400;
  r.Body = R"({"error": {"message": "  bad thing  ", "code": 7}})";
  pluginspec::ErrorHandler h;
  auto ctx = base::Context::Background();
  // No selector: the usual places.
  EXPECT_EQ(*errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h), "bad thing");
  h.errorSelector = "error.message";
  EXPECT_EQ(*errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h), "bad thing");
  // The selector finds the number 7, but only text is accepted as a message.
  h.errorSelector = "error.code";
  EXPECT_EQ(errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h).error().Message(), "invalid output from selector");
  // Joining the missing value to '' makes the selector yield text that is empty, which is reported
  // differently from output of the wrong type.
  h.errorSelector = "error.nothing & ''";
  EXPECT_EQ(errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h).error().Message(),
            "invalid/empty error message received");
  h.errorSelector = "error.(";
  EXPECT_FALSE(errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h).ok());
  // With the text format the whole body is the message. The malformed selector is still set, which
  // shows that it is not evaluated.
  h.errorFormat = "text";
  EXPECT_EQ(*errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h), r.Body);
  r.Body = "not json";
  // Back to the default format with a well-formed selector, so the failure can only come from the
  // body not being JSON.
  h.errorFormat = "";
  h.errorSelector = "a";
  EXPECT_FALSE(errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &h).ok());
  EXPECT_EQ(errorhandler::ExtractErrorFromHttpResponse(ctx, nullptr, &h).error().Message(), "invalid http response");
  // No handler: as one without a selector.
  EXPECT_EQ(*errorhandler::ExtractErrorFromHttpResponse(ctx, &r, nullptr), "not json");
}

TEST(ErrorHandler, CommonPlacesAndBodyErrors) {
  const std::string longText(600, 'x');
  struct Case {
    std::string body, common;
  };
  // An empty result means that no usable message was found. An empty "error" falls through to
  // "message", "detail" is preferred to "title", and only the first of several "errors" is used.
  // Plain text is trimmed and its line breaks collapse to single spaces, but 600 characters or a
  // control character disqualify it.
  for (const auto& tc : std::vector<Case>{
           {R"({"status":"error","errorType":"bad_data","error":"parse error"})", "parse error"},
           {R"({"code":602,"message":" comment in body is required "})", "comment in body is required"},
           {R"({"error":{"message":"invalid token","code":401}})", "invalid token"},
           {R"({"errors":[{"message":"Cannot query field x"},{"message":"second"}]})", "Cannot query field x"},
           {R"({"type":"about:blank","title":"Not Found","detail":"no such ticket"})", "no such ticket"},
           {R"({"title":"Forbidden"})", "Forbidden"},
           {R"({"error":"","message":"the message"})", "the message"},
           {R"("start time must be before end time")", "start time must be before end time"},
           {"404 page not found\n", "404 page not found"},
           {"line one\n  line two", "line one line two"},
           {R"({"code":7})", ""},
           {longText, ""},
           {"bad\x01text", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(errorhandler::CommonErrorMessage(tc.body), tc.common);
  }
  auto ctx = base::Context::Background();
  struct BodyCase {
    std::string body, selector, error;
  };
  // An empty result means the body reports no error. Selectors reach through arrays without an
  // index, and several messages are trimmed and joined, so "a" and " b " give "a; b". Unlike
  // ExtractErrorFromHttpResponse, a number or a body that is not JSON counts as no error instead
  // of a failure.
  for (const auto& tc : std::vector<BodyCase>{
           {R"({"error":"database is locked"})", "error", "database is locked"},
           {R"({"results":[{"statement_id":0,"error":"database not found: x"}]})", "results.error",
            "database not found: x"},
           {R"({"results":[{"statement_id":0,"series":[]}]})", "results.error", ""},
           {R"({"data":null,"errors":[{"message":"a"},{"message":" b "}]})", "errors.message", "a; b"},
           {R"({"data":{"x":1}})", "errors.message", ""},
           {R"({"error":"  "})", "error", ""},
           {R"({"ok":false,"code":3})", "code", ""},
           {"not json", "error", ""},
       }) {
    SCOPED_TRACE(tc.body);
    auto got = errorhandler::ExtractBodyError(ctx, tc.body, tc.selector);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tc.error);
  }
  // A malformed selector still fails, since it is a mistake in the definition and not a property
  // of the body.
  EXPECT_FALSE(errorhandler::ExtractBodyError(ctx, "{}", "error.(").ok());
}

TEST(Construction, DefaultsCredentialsAndVariables) {
  auto spec = TestSpec("https://{region}.example.test");
  // 22 is the exact length of the text searched for. The replacement puts "keys" first in the
  // server's list, which makes it the method used when the settings name none, and declares the
  // region variable that the URL refers to.
  spec.replace(spec.find("\"authMethods\": [\"none\""), 22, "\"variables\": [{\"ref\": \"region\"}], \"authMethods\": [\"keys\"");
  struct Case {
    std::string settings, base;
  };
  for (const auto& tc : std::vector<Case>{{"{}", "https://us.example.test"},
                                         {R"({"variables":{"region":"eu"}})", "https://eu.example.test"},
                                         {R"({"variables":{"region":""}})", "https://.example.test"}}) {
    auto c = Build(spec, tc.settings, {{"svc.apiKey.x-api-key", "Key abc"}});
    ASSERT_TRUE(c);
    const auto& svc = c->Services.at("svc")->Definition();
    EXPECT_EQ(svc.baseUrl, tc.base);
    EXPECT_EQ(svc.config.server.id, "s");
    EXPECT_EQ(svc.auth.type, "api_keys");
    // The secret is stored as entered, including the "Key " that the spec also lists as this key's
    // prefix.
    EXPECT_EQ(svc.config.auth.Keys.at("x-api-key"), "Key abc");
    // A key without a secret still gets an entry, holding an empty string; at() would throw if it
    // were left out.
    EXPECT_EQ(svc.config.auth.Keys.at("x-other-key"), "");
  }
  // A client id in the settings survives unless the method names one.
  auto oauth = Build(TestSpec("http://x"), R"({"variables":{"tokenBase":"http://t"},"services":{"svc":{"auth":{"id":"oauth","clientId":"mine"}}}})");
  EXPECT_EQ(oauth->Services.at("svc")->Definition().config.auth.ClientId, "pluma-client");
  EXPECT_EQ(oauth->Services.at("svc")->Definition().config.auth.TokenUrl, "http://t/token");
}

}  // namespace
}  // namespace pluginclient::testing
