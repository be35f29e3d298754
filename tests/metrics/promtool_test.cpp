// The exposition of a busy default registry passes promtool's parser and
// linter (skipped when promtool is not installed).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "metrics/plugin_metrics.h"
#include "metrics/metrics.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream_metrics.h"
#include "support/missing_peer.h"

namespace metrics {
namespace {

// Looks only in two fixed places, not along PATH, and returns an empty string when neither holds
// an executable.
std::string findPromtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

TEST(Promtool, AcceptsTheExposition) {
  std::string promtool = findPromtool();
  if (promtool.empty()) PLUMA_SKIP_WITHOUT_PEER() << "promtool is not installed (Debian package prometheus)";

  auto counter = RequestCounter::Register(DefaultRegistry(), "vantora", false);
  ASSERT_TRUE(counter.ok());
  counter->Inc("queryData", "ok", "plugin");
  counter->Inc("callResource", "error", "downstream");
  SecureSocksRequestsDuration().WithLabelValues({"0", "quote\" back\\slash\nline", "pluma"}).Observe(0.3);
  pluginclient::upstream::ObserveUpstreamRequest("httpbin", "get", 200, 0.12);
  pluginclient::upstream::ObserveUpstreamRequest("httpbin", "get", 0, 1.5);
  auto odd = NewCounterVec({.name = "odd_values_total", .help = "Help with \\ and\nnewline."}, {"v"});
  DefaultRegistry().MustRegister(odd);
  odd->WithLabelValues({"\xff\xfe invalid utf8"}).Add(1e21);

  auto text = ExpositionBytes();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  std::string path = testing::TempDir() + "metrics_exposition.txt";
  std::ofstream(path) << *text;

  std::string cmd = promtool + " check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n--- exposition ---\n" << *text;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace metrics
