/*
 * Prints either the version or the build information JSON to standard output, as chosen by the
 * parsed command-line flags.
 */
#include "internal/buildinfo/info_mode.h"

#include <cstdio>

#include "base/format.h"

namespace buildinfo {

base::Error RunInfoMode(const args::CommandLine& flags, const Getter& getter) {
  if (!flags.buildinfo && !flags.version) return base::Error::New("build info mode not enabled");
  auto info = getter.GetInfo();
  if (!info.ok()) return base::Errorf("get build info: %w", info.error());
  // The version wins when both flags are set.
  std::string text = flags.version ? info->Version : info->ToJSON();
  text += '\n';
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  return {};
}

base::Error RunInfoMode() { return RunInfoMode(args::Flags(), DefaultGetter()); }

// Reads the stored flags, so it is false until ParseCommandLine has run.
bool InfoModeEnabled() { return args::Flags().buildinfo || args::Flags().version; }

}  // namespace buildinfo
