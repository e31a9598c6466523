// kestro_desktop: the hooks of the program's modes, then the shared entry.
#include "app/entry.h"

int main(int argc, char** argv) {
  kestro::app::ProgramHooks hooks;
  // The crash reporter, the window shell and the headless "serve" and
  // "invoke" modes are set here as their modules join the program.
  return kestro::app::run_program(argc, argv, hooks);
}
