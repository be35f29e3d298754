/*
 * Checks the command line parser, the build information compiled into the program and the mode
 * that prints it. Argument lists go through the parser, and the outcome, the flags and the start
 * of the message are compared. The printing mode is run with hand-made command lines and getters,
 * so its output does not depend on the embedded values.
 */
#include <gtest/gtest.h>

#include "build/buildinfo/buildinfo.h"
#include "internal/args/args.h"
#include "internal/buildinfo/info_mode.h"

namespace {

TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> argv;
    args::ParseOutcome outcome;
    bool standalone, buildinfo, version;
    std::string message;
  };
  // Options take one or two dashes, and a value after = may be a word or a digit. An explicit
  // false leaves the flag off.
  const Case cases[] = {
      {{}, args::ParseOutcome::Ok, false, false, false, ""},
      {{"-standalone"}, args::ParseOutcome::Ok, true, false, false, ""},
      {{"--version", "-buildinfo=true"}, args::ParseOutcome::Ok, false, true, true, ""},
      {{"-version=false", "-standalone=1"}, args::ParseOutcome::Ok, true, false, false, ""},
      {{"-h"}, args::ParseOutcome::Help, false, false, false, "Usage of pluma:\n  -buildinfo\n"},
      {{"-bogus"}, args::ParseOutcome::Error, false, false, false, "flag provided but not defined: -bogus\nUsage of pluma:"},
      {{"-version=maybe"}, args::ParseOutcome::Error, false, false, false,
       "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    auto r = args::Parse("pluma", c.argv);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.flags.standalone, c.standalone);
    EXPECT_EQ(r.flags.buildinfo, c.buildinfo);
    EXPECT_EQ(r.flags.version, c.version);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test
    // and the message may go on, for instance with the usage text.
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
  }
  // Parsing stops at the first argument that is not an option. "extra" ends it, so the later
  // -standalone lands in rest and its flag stays off.
  auto rest = args::Parse("pluma", {"-version", "extra", "-standalone"});
  EXPECT_FALSE(rest.flags.standalone);
  EXPECT_EQ(rest.flags.rest, (std::vector<std::string>{"extra", "-standalone"}));
}

TEST(BuildInfo, EmbeddedAndParsed) {
  auto info = buildinfo::GetBuildInfo();
  ASSERT_TRUE(info.ok());
  // Pinned to the values compiled in, so a change to the embedded build information has to be
  // repeated here.
  EXPECT_EQ(info->Time, 1793119203533);
  EXPECT_EQ(info->PluginID, "vantora-pluma-datasource");
  EXPECT_EQ(info->Version, "0.1.7-preview");
  EXPECT_EQ(info->ToJSON(), R"({"time":1793119203533,"pluginID":"vantora-pluma-datasource","version":"0.1.7-preview"})");
  // Fields left at their defaults are omitted from the JSON.
  EXPECT_EQ(buildinfo::Info{}.ToJSON(), "{}");
  EXPECT_EQ(buildinfo::ParseInfo("").error().Message(), "build info was not set when this was compiled");
  EXPECT_FALSE(buildinfo::ParseInfo("{oops").ok());
}

TEST(InfoMode, PrintsVersionOrJSON) {
  buildinfo::GetterFunc good([] { return base::Result<buildinfo::Info>(buildinfo::Info{5, "p", "1.2.3"}); });
  buildinfo::GetterFunc bad([] { return buildinfo::ParseInfo(""); });
  args::CommandLine none, version, both;
  version.version = true;
  both.version = both.buildinfo = true;
  EXPECT_EQ(buildinfo::RunInfoMode(none, good).Message(), "build info mode not enabled");
  testing::internal::CaptureStdout();
  // With both flags set the version wins and no JSON is printed.
  EXPECT_TRUE(buildinfo::RunInfoMode(both, good).IsNil());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.2.3\n");
  args::CommandLine json;
  json.buildinfo = true;
  // Reading the captured output ended the previous capture, so each run needs a new one.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(buildinfo::RunInfoMode(json, good).IsNil());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"time\":5,\"pluginID\":\"p\",\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(buildinfo::RunInfoMode(version, bad).Message(),
            "get build info: build info was not set when this was compiled");
}

}  // namespace
