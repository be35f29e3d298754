// pluma-host handshake: start the plugin, print its handshake line, stop it.
#include <iostream>

#include "command.h"

namespace plumahost {

namespace {

class HandshakeCommand : public Command {
 public:
  explicit HandshakeCommand(CLI::App& parent)
      : Command(parent.add_subcommand("handshake", "start the plugin, print its handshake line and stop it")) {}

  int Run(RunContext& ctx) override {
    if (!ctx.options.address.empty()) {
      std::cerr << "pluma-host: handshake starts the plugin itself; it cannot be used with --address\n";
      return 2;
    }
    std::cout << ctx.session.handshakeLine() << "\n";
    return 0;
  }
};

}  // namespace

std::unique_ptr<Command> NewHandshakeCommand(CLI::App& parent) { return std::make_unique<HandshakeCommand>(parent); }

}  // namespace plumahost
