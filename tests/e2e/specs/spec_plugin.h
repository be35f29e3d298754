// The pluma executable started with a spec file, as the host starts it,
// and the calls the spec tests make: queries answered as frame JSON (read
// back into columns), health checks and resource calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_host.h"
#include "e2e/resource_call.h"
#include "json/parse.h"
#include "json/write.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace spece2e {

inline const std::string& Pluma() {
  static const std::string path = e2e::BuiltExecutable("src/pkg/pluma");
  return path;
}

// One frame of an answer: its name, field names and column values.
struct Frame {
  std::string name;
  std::vector<std::string> fields;
  std::vector<json::Value> columns;  // one array per field
  std::string executedQuery;
  std::string metaText;  // the frame's metadata as JSON ("" when absent)
  size_t rows() const { return columns.empty() ? 0 : columns[0].asArray().size(); }
  // The column of the named field (nullptr when absent).
  const json::Array* column(const std::string& field) const {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == field) return &columns[i].asArray();
    return nullptr;
  }
  std::string fieldType(const std::string& field) const {
    auto it = types.find(field);
    return it == types.end() ? "" : it->second;
  }
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> labels;  // "field" -> labels text
};

struct Answer {
  std::string error;
  int status = 0;
  std::string errorSource;
  std::vector<Frame> frames;
};

using e2e::ResourceAnswer;

inline std::string Text(const json::Value& v) {
  auto t = json::Write(v);
  return t.ok() ? *t : "?";
}

// Reads the frame JSON encoding (schema + data.values).
inline Frame ReadFrame(const std::string& text) {
  Frame f;
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return f;
  const json::Value* schema = doc->find("schema");
  if (schema) {
    if (const json::Value* n = schema->find("name"); n && n->isString()) f.name = n->asString();
    if (const json::Value* meta = schema->find("meta")) {
      f.metaText = Text(*meta);
      if (const json::Value* q = meta->find("executedQueryString"); q && q->isString()) f.executedQuery = q->asString();
    }
    if (const json::Value* fields = schema->find("fields"); fields && fields->isArray())
      for (const auto& field : fields->asArray()) {
        const json::Value* n = field.find("name");
        std::string name = n && n->isString() ? n->asString() : "";
        f.fields.push_back(name);
        if (const json::Value* t = field.find("type"); t && t->isString()) f.types[name] = t->asString();
        if (const json::Value* l = field.find("labels")) f.labels[name] = Text(*l);
      }
  }
  if (const json::Value* data = doc->find("data"))
    if (const json::Value* values = data->find("values"); values && values->isArray())
      for (const auto& col : values->asArray()) f.columns.push_back(col);
  while (f.columns.size() < f.fields.size()) f.columns.push_back(json::Value(json::Array{}));
  return f;
}

class SpecPlugin {
 public:
  // Starts pluma with PLUMA_SPEC_FILE=specFile and the extra environment.
  explicit SpecPlugin(const std::string& specFile, std::map<std::string, std::string> env = {}) {
    env["PLUMA_SPEC_FILE"] = specFile;
    proc_ = std::make_unique<e2e::PluginProcess>(Pluma(), std::vector<std::string>{}, env);
    auto hs = proc_->ReadHandshake(std::chrono::seconds(60));
    if (!hs) return;
    channel_ = proc_->Connect(*hs);
    // The plugin's log is read while calls run, as a host does: a full pipe
    // would otherwise stall the plugin in the middle of a call.
    drainer_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          proc_->Stderr();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SpecPlugin() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (channel_) {
      plugin::Empty in, out;
      auto ctx = callContext();
      plugin::GRPCController::NewStub(channel_)->Shutdown(ctx.get(), in, &out);
      proc_->WaitExit(std::chrono::seconds(30));
    }
  }
  bool started() const { return channel_ != nullptr; }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return proc_->Stderr();
  }

  // The data source's JSON settings and secure settings for the next calls.
  void Settings(std::string jsonData, std::map<std::string, std::string> secure = {}) {
    jsonData_ = std::move(jsonData);
    secure_ = std::move(secure);
    updated_++;
  }

  // One query (its JSON) over the time range [fromMs, toMs].
  Answer Query(const std::string& queryJSON, int64_t fromMs = 0, int64_t toMs = 0) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    req.set_format(pluginv2::DataFrameFormat::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(queryJSON);
    q->set_maxdatapoints(1000);
    q->set_intervalms(1000);
    q->mutable_timerange()->set_fromepochms(fromMs);
    q->mutable_timerange()->set_toepochms(toMs);
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    Answer a;
    auto st = pluginv2::Data::NewStub(channel_)->QueryData(ctx.get(), req, &resp);
    if (!st.ok()) {
      a.error = "grpc: " + st.error_message();
      return a;
    }
    const auto& r = resp.responses().at("A");
    a.error = r.error();
    a.status = r.status();
    a.errorSource = r.errorsource();
    for (const auto& frame : r.frames()) a.frames.push_back(ReadFrame(frame));
    return a;
  }

  // For calls of their own (streams): the connection, the plugin context
  // of the next calls, and the data source they name.
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  pluginv2::PluginContext Context() const { return pluginContext(); }
  void DataSource(int64_t id, std::string uid) {
    dsId_ = id;
    dsUid_ = std::move(uid);
  }

  std::pair<int, std::string> Health() {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse resp;
    auto ctx = callContext();
    auto st = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(ctx.get(), req, &resp);
    if (!st.ok()) return {-1, st.error_message()};
    return {static_cast<int>(resp.status()), resp.message()};
  }

  ResourceAnswer Resource(const std::string& method, const std::string& path, const std::string& body = "") {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pluginContext();
    req.set_method(method);
    req.set_url(path);
    req.set_path(path.substr(1));
    req.set_body(body);
    if (!body.empty()) (*req.mutable_headers())["Content-Type"].add_values("application/json");
    auto ctx = callContext();
    return e2e::CallResource(channel_, ctx.get(), req);
  }

 private:
  static std::unique_ptr<grpc::ClientContext> callContext() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }
  pluginv2::PluginContext pluginContext() const {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vantora-pluma-datasource");
    auto* user = pc.mutable_user();
    user->set_login("spec-tester");
    user->set_name("Spec Tester");
    user->set_email("tester@example.test");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(dsId_);
    ds->set_uid(dsUid_);
    ds->set_name("spec data source");
    ds->set_jsondata(jsonData_);
    ds->set_lastupdatedms(1700000000000 + updated_);
    for (const auto& [k, v] : secure_) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    return pc;
  }

  std::unique_ptr<e2e::PluginProcess> proc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;  // guards proc_ between the test and the drainer
  std::atomic<bool> stop_{false};
  std::thread drainer_;
  std::string jsonData_ = "{}";
  std::map<std::string, std::string> secure_;
  int updated_ = 0;
  int64_t dsId_ = 11;
  std::string dsUid_ = "spec-ds";
};

// Runs pluma with the spec file and expects it to stop before the
// handshake with status 1; returns its standard error.
inline std::string FailingStart(const std::string& specFile, std::map<std::string, std::string> env = {}) {
  env["PLUMA_SPEC_FILE"] = specFile;
  e2e::PluginProcess p(Pluma(), {}, env);
  int status = p.WaitExit(std::chrono::seconds(60));
  EXPECT_EQ(status, 1) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "") << "no handshake line";
  return p.Stderr();
}

}  // namespace spece2e
