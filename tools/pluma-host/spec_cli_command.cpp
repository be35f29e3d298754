// pluma-host spec check [FILE] | spec show: the command-line face of the
// spec commands (their work is in spec_command.cpp). Neither starts the
// plugin.
#include <iostream>

#include "command.h"
#include "spec_command.h"

namespace plumahost {

namespace {

// Holds the two spec subcommands and the values CLI11 writes while parsing. The options are bound
// to file_ and strict_ by reference, so the object has to stay where it was built until parsing is
// over. Check runs before Run, because it stores the --spec path that Run reads.
class SpecCommand : public Command {
 public:
  explicit SpecCommand(CLI::App& parent)
      : Command(parent.add_subcommand("spec", "check a spec file, or show the spec in force (no plugin is started)")) {
    // Exactly one subcommand must be given; Run relies on this when it takes "not check" to mean
    // show.
    app_->require_subcommand(1);
    check_ = app_->add_subcommand("check", "check a spec file without starting the plugin (default: the --spec file)");
    check_->add_option("FILE", file_, "the spec file");
    check_->add_flag("--strict", strict_, "warnings are faults too (exit status 1)");
    show_ = app_->add_subcommand("show", "print the spec in force: --spec FILE, PLUMA_SPEC_FILE or the embedded spec");
  }

  bool NeedsPlugin() const override { return false; }

  base::Error Check(const HostOptions& options) override {
    specFile_ = options.specFile;
    // Only check insists on a file; show can fall back to the environment or the embedded spec.
    if (check_->parsed() && file_.empty() && specFile_.empty())
      return base::Error::New("spec check wants a FILE (or --spec FILE)");
    return {};
  }

  int Run(RunContext&) override {
    // FILE wins over --spec when both are given.
    if (check_->parsed()) return RunSpecCheck(file_.empty() ? specFile_ : file_, strict_, std::cout, std::cerr);
    return RunSpecShow(specFile_, std::cout, std::cerr);
  }

 private:
  CLI::App* check_ = nullptr;
  CLI::App* show_ = nullptr;
  std::string file_, specFile_;
  bool strict_ = false;
};

}  // namespace

std::unique_ptr<Command> NewSpecCommand(CLI::App& parent) { return std::make_unique<SpecCommand>(parent); }

}  // namespace plumahost
