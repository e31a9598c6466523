// kestro_desktop: the program's modes with the front end it carries.
#include "app/entry.h"
#include "app/program.h"
#include "crash_report/crash_reporter.h"

int main(int argc, char** argv) {
  kestro::app::ProgramHooks hooks = kestro::app::program_hooks({kestro::app_config::compiled_front_end(), {}, {}});
  hooks.install_crash_reporter = kestro::crash_report::install_crash_reporter;
  return kestro::app::run_program(argc, argv, hooks);
}
