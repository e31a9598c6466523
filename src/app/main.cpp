// kestro_desktop: the program's modes with the front end it carries.
#include "app/entry.h"
#include "app/program.h"

int main(int argc, char** argv) {
  // The crash reporter is set here as its module joins the program.
  return kestro::app::run_program(argc, argv,
                                  kestro::app::program_hooks({kestro::app_config::compiled_front_end(), {}}));
}
