// pluma-host query: one QueryData call, the answer printed as a table, CSV,
// JSON or one JSON object per row, after the executed line of its request;
// or, with --dry-run, the request the plugin would send, sending nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "base/format.h"
#include "command.h"
#include "frames_view.h"
#include "json/parse.h"
#include "json/write.h"
#include "live_stream.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc_failure.h"
#include "time_arg.h"

namespace plumahost {

namespace {

// {"a", "b"} becomes "a, b"; an empty list becomes "(none)", so the error message does not end in
// nothing.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out.empty() ? "(none)" : out;
}

// The constructor binds the flags to members. Check turns their text into fromMs_, toMs_, params_
// and timeFormatChosen_, and Run builds the request from these without parsing again, so Check
// must have succeeded before Run is called.
class QueryCommand : public Command {
 public:
  explicit QueryCommand(CLI::App& parent) : Command(parent.add_subcommand("query", "run one query")) {
    app_->add_option("-s,--service", service_, "service id of the plugin spec (see the enabled ids in errors)");
    app_->add_option("-q,--query-type", queryType_, "query definition id");
    app_->add_option("-p,--param", paramArgs_, "one query parameter KEY=VALUE (repeatable)");
    app_->add_option("--params", paramsJSON_, "query parameters as a JSON object");
    // The default shown in the help is taken from the member's initialiser, so changing the
    // initialiser changes both.
    app_->add_option("--from", from_, "start of the time range: RFC 3339, epoch ms, now, now-6h")->capture_default_str();
    app_->add_option("--to", to_, "end of the time range")->capture_default_str();
    app_->add_option("--ref-id", refId_, "the query's ref id")->capture_default_str();
    app_->add_option("-o,--output", output_, "table, csv, json or ndjson")
        ->check(CLI::IsMember({"table", "csv", "json", "ndjson"}))
        ->capture_default_str();
    app_->add_option("--time-format", timeFormat_, "time fields as rfc3339, epoch (milliseconds) or local")
        ->check(CLI::IsMember({"rfc3339", "epoch", "local"}))
        ->capture_default_str();
    app_->add_flag("--raw", raw_, "print every digit of a number in tables");
    app_->add_flag("--dry-run", dryRun_,
                   "print the request the plugin would send first (secrets masked) and send nothing");
    app_->add_flag("--types", types_, "add the field types to table and CSV headers");
    app_->add_flag("--live", live_, "ask for a live query and print each packet of its stream as it comes");
    app_->add_option("--count", count_, "with --live: stop after this many packets (0: until interrupted)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
  }

  base::Error Check(const HostOptions&) override {
    // Both ends are resolved against one reading of the clock, so the default now-1h to now spans
    // exactly 3600000 ms.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto from = ParseTimeArg(from_, now);
    if (!from.ok()) return base::Errorf("--from: %s", from.error().Message());
    auto to = ParseTimeArg(to_, now);
    if (!to.ok()) return base::Errorf("--to: %s", to.error().Message());
    // Equal bounds pass; only a reversed range is refused.
    if (*from > *to) return base::Errorf("--from (%s) is after --to (%s)", from_, to_);
    // The result needs no check here: the option's IsMember has already limited the text to the
    // three known names.
    ParseTimeFormat(timeFormat_, &timeFormatChosen_);
    fromMs_ = *from;
    toMs_ = *to;
    if (!paramsJSON_.empty()) {
      std::vector<std::string> ignored;
      auto p = ParseJsonData(paramsJSON_, "--params", &ignored);
      if (!p.ok()) return p.error();
      params_ = p->asObject();
    }
    // Applied after the --params object and in command-line order, so single parameters are laid
    // over the object.
    for (const auto& kv : paramArgs_) {
      auto pair = SplitKeyValue(kv, "--param");
      if (!pair.ok()) return pair.error();
      params_.set(pair->first, pair->second);
    }
    return {};
  }

  int Run(RunContext& ctx) override {
    // Checking the id first lets a wrong one be answered with the list of usable ids. Without
    // --service the check is skipped. A failed lookup exits with 1, an unusable id with 2.
    if (!service_.empty()) {
      auto ids = FetchSpecServices(ctx);
      if (!ids.ok()) {
        std::cerr << "pluma-host: " << ids.error().Message() << "\n";
        return 1;
      }
      auto enabled = EnabledServices(*ids, ctx.settings.jsonData);
      if (std::find(enabled.begin(), enabled.end(), service_) == enabled.end()) {
        // An id that the spec lists but the settings leave out is reported as disabled; one that
        // the spec lacks is reported as unknown.
        bool known = std::find(ids->begin(), ids->end(), service_) != ids->end();
        std::cerr << "pluma-host: service \"" << service_ << "\" is " << (known ? "disabled in the settings" : "not in the plugin spec")
                  << "; enabled services: " << joined(enabled) << "\n";
        return 2;
      }
    }
    json::Object q;
    if (!queryType_.empty()) q.set("queryType", queryType_);
    if (!service_.empty()) q.set("serviceId", service_);
    // Sent even when empty, unlike queryType and serviceId, which are left out of the JSON when
    // not given.
    q.set("params", json::Value(params_));
    if (live_) q.set("live", true);
    pluginv2::QueryDataRequest req;
    // This comes before the live handling, so --dry-run together with --live shows the request
    // with its live field set and follows no stream. q is moved from only on the path that
    // returns.
    if (dryRun_) return dryRun(ctx, std::move(q));
    *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
    req.set_format(pluginv2::JSON);
    auto* dq = req.add_queries();
    dq->set_refid(refId_);
    dq->set_querytype(queryType_);
    // Keep this and the interval equal to maxDataPoints and intervalMs in dryRun(), or the dry run
    // would describe a different query from the one sent here.
    dq->set_maxdatapoints(1000);
    dq->set_intervalms(1000);
    dq->mutable_timerange()->set_fromepochms(fromMs_);
    dq->mutable_timerange()->set_toepochms(toMs_);
    dq->set_json(*json::Write(json::Value(std::move(q))));

    pluginv2::QueryDataResponse resp;
    auto call = CallContext(ctx.options);
    const bool logged = PluginLogsRequests(ctx.options);
    // Must come right before the call. A "queryData" end mark left from an earlier call would make
    // AfterCall return at once, and older requests would be listed as this query's.
    ctx.session->sentRequests().Reset();
    auto t0 = std::chrono::steady_clock::now();
    grpc::Status st = pluginv2::Data::NewStub(ctx.session->channel())->QueryData(call.get(), req, &resp);
    // Taken before the wait for the log below, so the printed time covers the call alone.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!st.ok()) {
      std::cerr << DescribeRpcFailure("query", st, ctx.options) << "\n";
      return 1;
    }
    // The log comes through a pipe read by another thread and can lag behind the answer, hence the
    // wait of up to five seconds. The fallback knows only URLs, so its lines show no method or
    // body.
    if (logged) printExecuted(ctx.session->sentRequests().AfterCall("queryData", std::chrono::seconds(5)), ctx);
    else printExecuted(executedOfFrames(resp), ctx);
    std::cerr << "query answered in " << base::FormatFloat(std::round(ms * 10) / 10) << " ms\n";
    int status = print(resp);
    // A stream is followed only if the first answer printed without an error.
    if (!live_ || status != 0) return status;
    return FollowLive(ctx, resp, LiveOutput{output_, renderOptions(), count_});
  }

 private:
  // The plugin's /dry-run route: the requests the query would send.
  int dryRun(RunContext& ctx, json::Object query) {
    json::Object range;
    // The JSON numbers are doubles, which hold whole numbers exactly up to 2^53, so an epoch time
    // such as 1700000000000 loses nothing.
    range.set("from", static_cast<double>(fromMs_));
    range.set("to", static_cast<double>(toMs_));
    json::Object body;
    body.set("refId", refId_);
    body.set("timeRange", json::Value(std::move(range)));
    body.set("intervalMs", 1000.0);
    body.set("maxDataPoints", 1000.0);
    body.set("query", json::Value(std::move(query)));
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
    req.set_method("POST");
    req.set_url("/dry-run");
    req.set_path("dry-run");
    req.set_body(*json::Write(json::Value(std::move(body))));
    (*req.mutable_headers())["Content-Type"].add_values("application/json");
    auto call = CallContext(ctx.options);
    auto reader = pluginv2::Resource::NewStub(ctx.session->channel())->CallResource(call.get(), req);
    pluginv2::CallResourceResponse msg;
    std::string text;
    int code = 0;
    // The answer may come in several messages. The first non-zero status is kept and the bodies
    // are joined before parsing, since a chunk may end in the middle of a JSON token: "{\"requ"
    // and "ests\":[]}" make one document.
    while (reader->Read(&msg)) {
      if (code == 0) code = msg.code();
      text += msg.body();
    }
    grpc::Status st = reader->Finish();
    if (!st.ok()) {
      std::cerr << DescribeRpcFailure("dry run", st, ctx.options) << "\n";
      return 1;
    }
    auto doc = json::Parse(text);
    // Points into doc, so doc must stay alive and unchanged while the requests are printed.
    const json::Value* requests = doc.ok() ? doc->find("requests") : nullptr;
    if (code != 200 || !requests || !requests->isArray()) {
      std::cerr << "pluma-host: dry run failed: status " << code << ": " << text << "\n";
      return 1;
    }
    // A missing or non-string member reads as empty text, so one incomplete entry does not stop
    // the listing.
    auto str = [](const json::Value& v, std::string_view key) {
      const json::Value* m = v.find(key);
      return m && m->isString() ? m->asString() : std::string();
    };
    for (size_t i = 0; i < requests->size(); i++) {
      // Each request is laid out like an HTTP message: method and URL, header lines, then a blank
      // line and the body if it has one. A further blank line separates two requests.
      const json::Value& r = *requests->at(i);
      std::cout << (i ? "\n" : "") << str(r, "method") << " " << str(r, "url") << "\n";
      if (const json::Value* headers = r.find("headers"); headers && headers->isArray())
        for (size_t h = 0; h < headers->size(); h++)
          std::cout << str(*headers->at(h), "name") << ": " << str(*headers->at(h), "value") << "\n";
      if (const json::Value* b = r.find("body"); b && b->isString()) std::cout << "\n" << b->asString() << "\n";
    }
    // An empty list has two meanings. Without an error text the query needs no request and the
    // status is 0; with one the query would fail before sending, and the status is 1.
    if (requests->size() == 0) {
      std::string error = str(*doc, "error"), source = str(*doc, "errorSource");
      if (error.empty()) {
        std::cerr << "pluma-host: query " << refId_ << " is answered without a request\n";
        return 0;
      }
      std::cerr << "pluma-host: query " << refId_ << " would send no request: " << error
                << (source.empty() ? "" : " (source " + source + ")") << "\n";
      return 1;
    }
    return 0;
  }

  // Without the plugin's log: the URLs the frames name, once each.
  static std::vector<SentRequest> executedOfFrames(const pluginv2::QueryDataResponse& resp) {
    std::vector<SentRequest> out;
    for (const auto& [refId, dr] : resp.responses())
      for (const auto& frameText : dr.frames()) {
        auto view = ParseFrameJSON(frameText);
        // Unreadable frames are passed over silently here because print() reports them and sets
        // the exit status.
        if (!view.ok() || view->executedQueryString.empty()) continue;
        // The linear search keeps the order of first appearance: URLs a, b, a give a, b.
        bool seen = std::any_of(out.begin(), out.end(), [&](const SentRequest& r) { return r.url == view->executedQueryString; });
        if (!seen) out.push_back({"", view->executedQueryString, std::nullopt});
      }
    return out;
  }

  // One line for the query (every request with --verbose), also when
  // nothing came back.
  static void printExecuted(const std::vector<SentRequest>& sent, const RunContext& ctx) {
    if (sent.empty()) {
      std::cerr << "executed: no request (the query failed before one was sent)\n";
      return;
    }
    auto line = [](const SentRequest& r) {
      // The body is tested for presence, not for content, so a request logged with an empty body
      // still shows " with body ".
      return "executed: " + (r.method.empty() ? "" : r.method + " ") + r.url + (r.body ? " with body " + *r.body : "");
    };
    if (ctx.options.verbose) {
      for (const auto& r : sent) std::cerr << line(r) << "\n";
      return;
    }
    std::cerr << line(sent.front());
    // Three requests print the first and "2 more requests"; two print "1 more request".
    if (sent.size() > 1)
      std::cerr << " (and " << sent.size() - 1 << " more request" << (sent.size() > 2 ? "s" : "")
                << "; --verbose lists each)";
    std::cerr << "\n";
  }

  // Used for the first answer and for the live packets alike, so both are formatted the same way.
  RenderOptions renderOptions() const { return RenderOptions{types_, raw_, timeFormatChosen_}; }

  // Prints whatever can be shown and returns 1 if a query or a frame failed. An error does not end
  // the loop, since the same response may also carry frames.
  int print(const pluginv2::QueryDataResponse& resp) {
    int status = 0;
    size_t shown = 0;
    json::Array all;
    for (const auto& [refId, dr] : resp.responses()) {
      if (!dr.error().empty()) {
        std::cerr << base::Sprintf("query %s failed (status %d, source %s): %s\n", refId, dr.status(),
                                   dr.errorsource().empty() ? "plugin" : dr.errorsource(), dr.error());
        status = 1;
      }
      for (const auto& frameText : dr.frames()) {
        auto view = ParseFrameJSON(frameText);
        if (!view.ok()) {
          std::cerr << "frame of " << refId << ": " << view.error().Message() << "\n";
          status = 1;
          continue;
        }
        if (output_ == "json") {
          // Collected and written after the loop so that the output is one JSON array, "[]" when
          // there are no frames. This precedes the test for columns, so frames without columns
          // appear here too.
          all.push_back(view->raw);
          continue;
        }
        if (view->columns.empty()) continue;  // the empty frame that carries a failed query's metadata
        // shown counts the frames printed so far, which puts the blank line between tables and not
        // before the first.
        if (output_ == "table" && shown) std::cout << "\n";
        shown++;
        if (output_ == "csv") std::cout << RenderCSV(*view, renderOptions());
        if (output_ == "ndjson") std::cout << RenderNDJSON(*view, renderOptions());
        if (output_ == "table") std::cout << RenderTable(*view, renderOptions());
      }
    }
    if (output_ == "json") std::cout << *json::Write(json::Value(std::move(all))) << "\n";
    // Held back after a failure, so that an error is not mistaken for an empty result. A frame
    // with columns but no rows counts as shown and is left to RenderTable.
    if (output_ == "table" && shown == 0 && status == 0) std::cout << "(0 rows)\n";
    return status;
  }

  std::string service_, queryType_, paramsJSON_, from_ = "now-1h", to_ = "now", refId_ = "A", output_ = "table";
  std::string timeFormat_ = "rfc3339";
  TimeFormat timeFormatChosen_ = TimeFormat::RFC3339;
  bool raw_ = false, dryRun_ = false;
  std::vector<std::string> paramArgs_;
  bool types_ = false;
  bool live_ = false;
  int count_ = 0;
  // Epoch milliseconds, filled by Check from from_ and to_.
  int64_t fromMs_ = 0, toMs_ = 0;
  json::Object params_;
};

}  // namespace

// The parser keeps references to the command's members, so the returned object must outlive the
// parsing of the command line.
std::unique_ptr<Command> NewQueryCommand(CLI::App& parent) { return std::make_unique<QueryCommand>(parent); }

}  // namespace plumahost
