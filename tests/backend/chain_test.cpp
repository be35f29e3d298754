// Handler chain, request context, status rules, headers, JSON form and the
// error-to-gRPC mapping.
#include <gtest/gtest.h>

#include "backend/convert_to_protobuf.h"
#include "backend/grpcplugin/call_context.h"
#include "base/format.h"
#include "backend/grpc_error.h"
#include "backend/handler.h"
#include "backend/middlewares.h"
#include "backend/request_context.h"
#include "backend/response_json.h"
#include "experimental/status/classify.h"
#include "experimental/status/source.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

using namespace backend;

namespace {

// Records the order in which a call passes the chain.
class recordingHandler final : public BaseHandler {
 public:
  // The trace is borrowed: the vector must live as long as the chain that writes to it.
  recordingHandler(HandlerPtr next, std::string name, std::vector<std::string>* trace)
      : BaseHandler(std::move(next)), name_(std::move(name)), trace_(trace) {}
  // Writes one entry before handing the call on and one after it returns, so the entries of
  // handlers further in land between the two.
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    trace_->push_back(name_ + " in");
    auto r = BaseHandler::QueryData(ctx, req);
    trace_->push_back(name_ + " out");
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

// Innermost handler whose answer each test supplies. query must be set before QueryData is called,
// as calling an empty std::function throws.
class finalHandler final : public Handlers {
 public:
  std::function<base::Result<QueryDataResponsePtr>(const Ctx&, QueryDataRequest*)> query;
  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override { return query(ctx, req); }
};

HandlerMiddlewarePtr recorder(std::string name, std::vector<std::string>* trace) {
  return MiddlewareFunc([=](HandlerPtr next) -> HandlerPtr { return std::make_shared<recordingHandler>(next, name, trace); });
}

}  // namespace

TEST(Chain, FirstMiddlewareIsOutermost) {
  std::vector<std::string> trace;
  auto h = std::make_shared<finalHandler>();
  h->query = [&](const Ctx&, QueryDataRequest*) {
    trace.push_back("H");
    return base::Result<QueryDataResponsePtr>(NewQueryDataResponse());
  };
  auto chain = HandlerFromMiddlewares(h, {recorder("A", &trace), recorder("B", &trace)});
  ASSERT_TRUE(chain.ok());
  QueryDataRequest req;
  ASSERT_TRUE((*chain)->QueryData(base::Context::Background(), &req).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"A in", "B in", "H", "B out", "A out"}));
  // A null final handler is rejected when the chain is built, not at the first call.
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().Message(), "finalHandler cannot be nil");
}

TEST(Chain, RequestContextHoldsCallValues) {
  auto h = std::make_shared<finalHandler>();
  // The checks run inside the final handler because the chain fills the context on the way in; the
  // caller passes only a Background context.
  h->query = [&](const Ctx& ctx, QueryDataRequest*) -> base::Result<QueryDataResponsePtr> {
    EXPECT_EQ(EndpointFromContext(ctx), EndpointQueryData);
    EXPECT_EQ(status::SourceFromContext(ctx), status::SourcePlugin);
    auto pc = PluginConfigFromContext(ctx);
    EXPECT_EQ(pc.OrgID, 7);
    EXPECT_EQ(pc.PluginID, "p");
    EXPECT_EQ(config::VantoraConfigFromContext(ctx).Get("k"), "v");
    EXPECT_NE(UserFromContext(ctx), nullptr);
    EXPECT_EQ(UserFromContext(ctx)->Login, "ann");
    // EXPECT_FALSE on a returned error means success. The context is const, yet its source can
    // change, because it is kept in a cell the context refers to.
    EXPECT_FALSE(status::WithSource(ctx, status::SourceDownstream));
    return NewQueryDataResponse();
  };
  auto chain = HandlerFromMiddlewares(h, {});
  QueryDataRequest req;
  req.PluginContext.OrgID = 7;
  req.PluginContext.PluginID = "p";
  req.PluginContext.User = std::make_shared<User>(User{"ann", "Ann", "", ""});
  req.PluginContext.VantoraConfig = std::make_shared<config::VantoraCfg>(config::ConfigMap{{"k", "v"}});
  ASSERT_TRUE((*chain)->QueryData(base::Context::Background(), &req).ok());
  // The lambda above answers without looking at req, so this error comes from the chain around it.
  EXPECT_EQ((*chain)->QueryData(base::Context::Background(), nullptr).error().Message(), "req cannot be nil");
  CallResourceRequest rr;
  EXPECT_EQ((*chain)->CallResource(base::Context::Background(), &rr, nullptr).Message(), "sender cannot be nil");
  // Outside a request there is no cell.
  EXPECT_EQ(status::WithSource(base::Context::Background(), status::SourceDownstream).Message(),
            "the provided context does not have a status source");
}

// Status 0 counts as unset: it becomes 200 without an error and 500 with a plain one. A valid 404
// is kept beside an error. Out-of-range 700 gives 0 when there is no error, while 42 with a
// refused connection takes its status from the error, 502.
TEST(Model, WireStatusRules) {
  struct Case {
    int status;
    base::Error err;
    int want;
  } cases[] = {
      {0, {}, 200},
      {0, base::Error::New("boom"), 500},
      {700, {}, 0},
      {404, base::Error::New("x"), 404},
      {42, status::NewURLError("Get", "http://h", status::NewNetOpError("dial", "tcp", "h:1",
                                                                         status::NewSyscallError("connect", ECONNREFUSED))),
       502},
  };
  for (const auto& c : cases) {
    DataResponse r;
    r.Status = c.status;
    r.Error = c.err;
    EXPECT_EQ(convert::WireStatus(r), c.want) << c.status;
  }
  EXPECT_EQ(Status(999).String(), "Internal Server Error");
  EXPECT_EQ(Status(404).String(), "Not Found");
}

TEST(Model, FramesGetEntryRefIDAndNilFails) {
  QueryDataResponse resp;
  resp.Responses["A"] = DataResponse(data::Frames{std::make_shared<data::Frame>("f")});
  pluginv2::QueryDataResponse out;
  // ToProto also writes to its input: the frame is created without a RefID and carries its entry's
  // key "A" afterwards.
  ASSERT_FALSE(convert::ToProto(resp, DataFrameFormat::ARROW, &out));
  EXPECT_EQ(resp.Responses["A"].Frames[0]->RefID, "A");
  EXPECT_EQ(out.responses().at("A").frames_size(), 1);
  resp.Responses["B"] = DataResponse(data::Frames{nullptr});
  pluginv2::QueryDataResponse out2;
  EXPECT_EQ(convert::ToProto(resp, DataFrameFormat::ARROW, &out2).Message(), "frame can not be nil");
  // This response has no frames, so the format is checked even when there is nothing to encode.
  QueryDataResponse ok;
  ok.Responses["A"] = DataResponse();
  EXPECT_EQ(convert::ToProto(ok, static_cast<DataFrameFormat>(5), &out2).Message(), "unsupported data frame format");
}

TEST(Model, HTTPHeaderConvention) {
  QueryDataRequest req;
  // The key is stored as "http_" plus the name as given, but get and delete ignore case, so
  // "x-foo" finds "http_X-Foo".
  req.SetHTTPHeader("X-Foo", "1");
  EXPECT_EQ(req.Headers.count("http_X-Foo"), 1u);
  EXPECT_EQ(req.GetHTTPHeader("x-foo"), "1");
  req.DeleteHTTPHeader("x-foo");
  EXPECT_TRUE(req.Headers.empty());
  // "cookie" is accepted without the prefix and comes back in canonical case; "foo" has no prefix
  // either and is left out, which leaves one header.
  req.Headers = {{"cookie", "c=1"}, {"foo", "bar"}};
  auto h = req.GetHTTPHeaders();
  EXPECT_EQ(h.at("Cookie"), std::vector<std::string>{"c=1"});
  EXPECT_EQ(h.size(), 1u);
}

TEST(Model, ResponseJSON) {
  QueryDataResponse resp;
  resp.Responses["B"] = DataResponse();
  // Entries are written in ascending key order although B is added first. Status 0 given with an
  // error comes out as 500, and B without one as 200.
  resp.Responses["A"] = ErrDataResponse(0, "bad");
  resp.Responses["A"].ErrorSource = "plugin";
  auto text = MarshalQueryDataResponseJSON(resp);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"results":{"A":{"error":"bad","errorSource":"plugin","status":500},"B":{"status":200}}})");
  auto back = UnmarshalQueryDataResponseJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Responses.at("A").Error.Message(), "bad");
  EXPECT_EQ(UnmarshalQueryDataResponseJSON(R"({"x":1})").error().Message(), "unexpected field: x");
  EXPECT_EQ(UnmarshalQueryDataResponseJSON(R"({"results":{"A":{"y":1}}})").error().Message(), "unexpected field: y");
  for (const char* twice : {R"({"results":{},"results":{}})", R"( { "results" : {"A":{}} , "resu\u006cts":null } )"}) {
    auto dup = UnmarshalQueryDataResponseJSON(twice);
    ASSERT_FALSE(dup.ok()) << twice;
    EXPECT_EQ(dup.error().Message(), "already found results") << twice;
  }
  // The copy keeps the message but no longer matches the original under base::Is, so a copied
  // error cannot be recognised by identity.
  auto copy = resp.Responses["A"].DeepCopy();
  EXPECT_EQ(copy.Error.Message(), "bad");
  EXPECT_FALSE(base::Is(copy.Error, resp.Responses["A"].Error));
}

// Values at and beyond the ends of the number ranges, as a fuzzer found
// them: each is a clear read error or reads and writes a defined value.
TEST(Model, ResponseJSONValuesOutOfRange) {
  // Builds a response of one frame with a single field "t". meta is spliced in before "fields", so
  // when it is not empty it must end with a comma.
  auto frame = [](const std::string& meta, const std::string& type, const std::string& data) {
    return R"({"frames":[{"schema":{)" + meta + R"("fields":[{"name":"t","typeInfo":{"frame":")" + type +
           R"("}}]},"data":)" + data + "}]}";
  };
  struct Case {
    std::string name, text, error;  // error empty: reads back and writes want
    std::string want;
  };
  // The earliest instant is the int64 minimum in nanoseconds: -9223372036854 ms and -775808 ns
  // make -9223372036854775808. Writing rounds the milliseconds down and keeps the remainder
  // positive, giving -9223372036855 ms plus 224192 ns, the same instant. The uint64 maximum
  // 18446744073709551615 would lose digits in a double, so that column must not pass through one.
  const std::vector<Case> cases = {
      {"milliseconds beyond the nanosecond range", frame("", "time.Time", R"({"values":[[9223372036854775807]]})"),
       "error reading time: out of range", ""},
      {"fractional milliseconds beyond the range", frame("", "time.Time", R"({"values":[[1e300]]})"),
       "error reading time: out of range", ""},
      {"the earliest instant writes its remainder",
       frame("", "time.Time", R"({"values":[[-9223372036854]],"nanos":[[-775808]]})"), "",
       R"("values":[[-9223372036855]],"nanos":[[224192]])"},
      {"a negative type version", frame(R"("meta":{"typeVersion":[-1,0]},)", "float64", R"({"values":[[1]]})"),
       "FrameTypeVersion", ""},
      {"64-bit integers keep every digit", frame("", "uint64", R"({"values":[[18446744073709551615,9223372036854775807]]})"),
       "", R"("values":[[18446744073709551615,9223372036854775807]])"},
      {"a negative text in an unsigned column", frame("", "uint64", R"({"values":[["-0x10"]]})"),
       "unable to convert int64 in json [string]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalDataResponseJSON(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto out = MarshalDataResponseJSON(*r);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_NE(out->find(c.want), std::string::npos) << *out;
  }
}

TEST(Errors, EnrichWithErrorSource) {
  // %w keeps the cancellation in the error chain, so it is still recognised behind the added text
  // and marked downstream. The gRPC code stays UNKNOWN all the same.
  auto cancelled = base::Errorf("query failed: %w", base::ErrCanceled());
  auto st = ToGRPCStatus(EnrichWithErrorSourceInfo(cancelled));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "query failed: context canceled");
  google::rpc::Status details;
  // The details bytes are a serialized google.rpc.Status whose one entry wraps an ErrorInfo, so it
  // takes two parses to reach the metadata.
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(info.ParseFromString(details.details(0).value()));
  EXPECT_EQ(info.metadata().at("errorSource"), "downstream");

  auto pluginErr = status::PluginError(base::Error::New("mine"));
  google::rpc::Status d2;
  ASSERT_TRUE(d2.ParseFromString(ToGRPCStatus(EnrichWithErrorSourceInfo(pluginErr)).error_details()));
  google::rpc::ErrorInfo i2;
  ASSERT_TRUE(i2.ParseFromString(d2.details(0).value()));
  EXPECT_EQ(i2.metadata().at("errorSource"), "plugin");

  // An error that carries no source gets no details at all, rather than a default source.
  auto bare = ToGRPCStatus(EnrichWithErrorSourceInfo(base::Error::New("bare")));
  EXPECT_EQ(bare.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(bare.error_details().empty());
  // Code 12 is UNIMPLEMENTED: an error that already holds a gRPC status keeps its code and message
  // through the enrichment.
  auto unimpl = ToGRPCStatus(EnrichWithErrorSourceInfo(status::GRPCStatusError(12, "unimplemented")));
  EXPECT_EQ(unimpl.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unimpl.error_message(), "unimplemented");
}

TEST(Errors, Classification) {
  auto refused = status::NewURLError(
      "Get", "http://h", status::NewNetOpError("dial", "tcp", "h:1", status::NewSyscallError("connect", ECONNREFUSED)));
  EXPECT_EQ(refused.Message(), "Get \"http://h\": dial tcp h:1: connect: connection refused");
  // A refused connection is downstream only for the HTTP check, not for the general one; the
  // timeout below is downstream for the general check too.
  EXPECT_FALSE(status::IsDownstreamError(refused));
  EXPECT_TRUE(status::IsDownstreamHTTPError(refused));
  EXPECT_EQ(status::StatusFromError(refused), 502);
  auto timedOut = status::NewURLError("Get", "http://h", status::ErrIODeadlineExceeded());
  EXPECT_EQ(status::StatusFromError(timedOut), 504);
  EXPECT_EQ(status::StatusFromError(base::Errorf("outer: %w", timedOut)), 504);
  EXPECT_TRUE(status::IsDownstreamError(timedOut));
  // A URL error gives 502 even when its cause is not recognised, while the same cause on its own
  // gives 500.
  EXPECT_EQ(status::StatusFromError(status::NewURLError("Get", "u", base::Error::New("x"))), 502);
  EXPECT_EQ(status::StatusFromError(base::Error::New("x")), 500);
  EXPECT_TRUE(status::IsCancelledError(status::GRPCStatusError(1, "c")));
  EXPECT_TRUE(status::IsDownstreamHTTPError(status::NewDNSError("h", "no such host", true, false)));
  // Source names are matched with exact case: "Downstream" is not valid, and its text falls back
  // to "plugin".
  EXPECT_EQ(status::Source("Downstream").String(), "plugin");
  EXPECT_FALSE(status::Source("Downstream").IsValid());
}

TEST(ErrorSourceMiddleware, CompletesEntriesAndCell) {
  auto refused = status::NewNetOpError("dial", "tcp", "h:1", status::NewSyscallError("connect", ECONNREFUSED));
  // Entries without an error do not count towards the cell, so the second case stays downstream;
  // in the third, one plain error beside a downstream one turns it to plugin.
  struct Case {
    std::vector<base::Error> errs;
    std::string wantCell;
  } cases[] = {
      {{refused}, "plugin"},
      {{status::DownstreamError(base::Error::New("d")), base::Error()}, "downstream"},
      {{status::DownstreamError(base::Error::New("d")), base::Error::New("p")}, "plugin"},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<finalHandler>();
    std::string cell;
    h->query = [&](const Ctx&, QueryDataRequest*) -> base::Result<QueryDataResponsePtr> {
      auto r = NewQueryDataResponse();
      for (size_t i = 0; i < c.errs.size(); ++i) {
        DataResponse dr;
        dr.Error = c.errs[i];
        r->Responses[std::to_string(i)] = dr;
      }
      return r;
    };
    auto probe = MiddlewareFunc([&](HandlerPtr next) -> HandlerPtr {
      struct p final : BaseHandler {
        std::string* cell;
        p(HandlerPtr n, std::string* c) : BaseHandler(std::move(n)), cell(c) {}
        base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
          // The cell is read only after the inner call has returned; before that the source has
          // not been settled from the response.
          auto r = BaseHandler::QueryData(ctx, req);
          *cell = status::SourceFromContext(ctx).String();
          return r;
        }
      };
      return std::make_shared<p>(next, &cell);
    });
    // The probe must be listed first. Placed inside the error source middleware, it would read the
    // cell before that middleware had seen the response.
    auto chain = HandlerFromMiddlewares(h, {probe, NewErrorSourceMiddleware()});
    QueryDataRequest req;
    auto res = (*chain)->QueryData(base::Context::Background(), &req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(cell, c.wantCell);
    // Only the refused connection case has a single entry. The handler set neither source nor
    // status there, so both values were filled in on the way out.
    if (c.errs.size() == 1) {
      EXPECT_EQ((*res)->Responses["0"].ErrorSource, "plugin");
      EXPECT_EQ(static_cast<int>((*res)->Responses["0"].Status), 502);
    }
  }
}

TEST(ContextualLogger, MetadataPairs) {
  // Only "team:::blue" is kept: "bad" has no separator, ":::x" has an empty key and "a:::b:::c"
  // has three parts. Bad values are dropped without failing the rest.
  grpcplugin::Metadata md{{"loggerparamsctxmetadata", "team:::blue"},
                          {"loggerparamsctxmetadata", "bad"},
                          {"loggerparamsctxmetadata", ":::x"},
                          {"loggerparamsctxmetadata", "a:::b:::c"}};
  auto ctx = grpcplugin::WithIncomingMetadata(base::Context::Background(), md);
  auto pairs = ContextualAttributesFromIncomingContext(ctx);
  // The result is flat, key then value, so one pair has size 2.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].keyText(), "team");
  EXPECT_EQ(pairs[1].keyText(), "blue");
  PluginContext pc;
  pc.User = std::make_shared<User>();
  auto attrs = contextualLogAttributes(base::Context::Background(), pc);
  // Keys sit at even positions, hence the step of two. A default user has no login, and "uname"
  // must then be left out.
  for (size_t i = 0; i < attrs.size(); i += 2) EXPECT_NE(attrs[i].keyText(), "uname");
}
