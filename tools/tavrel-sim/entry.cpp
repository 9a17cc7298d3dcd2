// Reads tavrel-sim's options before the firmware's main runs, so that main stays the program's
// entry exactly as on the board and Board_init builds the board from the options.
//
// glibc calls every .init_array function with (argc, argv, envp); this one runs among the static
// initialisers and either installs the simulator or ends the process (help, settings list, a bad
// option: exit status 2).
#include "tools/tavrel-sim/simulator.h"

#include <cstdio>
#include <cstdlib>

namespace {

void read_options_before_main(int argc, char** argv, char** /*envp*/) {
  using tavrel::sim::ParseResult;
  const ParseResult parsed =
      tavrel::sim::parse_options(argc, argv, tavrel::platform::settings_registry());
  switch (parsed.kind) {
  case ParseResult::Kind::print_and_exit:
    std::fputs(parsed.text.c_str(), stdout);
    std::exit(tavrel::sim::kExitOk);
  case ParseResult::Kind::error:
    std::fprintf(stderr, "tavrel-sim: error: %s\n", parsed.text.c_str());
    std::exit(tavrel::sim::kExitUsage);
  case ParseResult::Kind::run:
    tavrel::sim::install(parsed.options);
    break;
  }
}

} // namespace

__attribute__((section(".init_array"),
               used)) static void (*const read_options_entry)(int, char**,
                                                              char**) = &read_options_before_main;
