// pluma-host handshake: start the plugin, print its handshake line, stop it.
#include <iostream>

#include "command.h"

namespace plumahost {

namespace {

// The session is already open when Run is entered and main closes it afterwards, so Run only
// prints the line the session holds.
class HandshakeCommand : public Command {
 public:
  explicit HandshakeCommand(CLI::App& parent)
      : Command(parent.add_subcommand("handshake", "start the plugin, print its handshake line and stop it")) {}

  base::Error Check(const HostOptions& options) override {
    // Main calls Check before opening a session, so this refusal ends the run with status 2.
    if (!options.address.empty()) return base::Error::New("handshake starts the plugin itself; it cannot be used with --address");
    return {};
  }

  int Run(RunContext& ctx) override {
    std::cout << ctx.session->handshakeLine() << "\n";
    return 0;
  }
};

}  // namespace

std::unique_ptr<Command> NewHandshakeCommand(CLI::App& parent) { return std::make_unique<HandshakeCommand>(parent); }

}  // namespace plumahost
