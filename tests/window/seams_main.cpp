// The program with its real front end, the folder dialog and the file
// launcher replaced by the recording fakes, and three test commands:
//   test_dialog_answer {path}   the dialog's next answer (null: cancelled);
//   test_launcher_calls         what the launcher was asked:
//                               {"starts": [{"executable", "args"}],
//                                "opened": [...], "shown": [...]};
//   test_set_task_status {taskId, status, reason}
//                               puts a task row into a status with a
//                               dead-letter reason, as the step runner does.
// The launcher knows evince as the PDF application.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/program.h"
#include "db/pool.h"
#include "platform/fake/fake_file_launcher.h"
#include "platform/fake/fake_shell_services.h"

namespace {

using namespace kestro;

std::shared_ptr<platform::FakeDialogs> dialogs() {
  static const auto fake = std::make_shared<platform::FakeDialogs>();
  return fake;
}

std::shared_ptr<platform::FakeFileLauncher> launcher() {
  static const auto fake = [] {
    auto made = std::make_shared<platform::FakeFileLauncher>();
    made->register_app("pdf", "/usr/bin/evince");
    return made;
  }();
  return fake;
}

json::Value texts(const std::vector<std::string>& values) {
  json::Array out;
  for (const auto& v : values) out.emplace_back(v);
  return json::Value(std::move(out));
}

void register_test_commands(shell::CommandRegistry& registry) {
  (void)registry.add(shell::CommandDef{"test_dialog_answer", {{"path", shell::ArgKind::kText, true}}, true},
                     [](const shell::CommandCall& call) -> shell::Reply {
                       std::optional<std::string> path = call.optional_text("path");
                       dialogs()->answer_next(path ? std::optional(std::vector<std::string>{*path}) : std::nullopt);
                       return json::Value(nullptr);
                     });
  (void)registry.add(shell::CommandDef{"test_launcher_calls", {}, true}, [](const shell::CommandCall&) -> shell::Reply {
    json::Array starts;
    for (const auto& start : launcher()->starts()) {
      json::Object one;
      one["executable"] = json::Value(start.executable);
      one["args"] = texts(start.args);
      starts.emplace_back(std::move(one));
    }
    json::Object out;
    out["starts"] = json::Value(std::move(starts));
    out["opened"] = texts(launcher()->opened());
    out["shown"] = texts(launcher()->shown());
    return json::Value(std::move(out));
  });
  (void)registry.add(
      shell::CommandDef{
          "test_set_task_status",
          {{"taskId", shell::ArgKind::kText}, {"status", shell::ArgKind::kText}, {"reason", shell::ArgKind::kText}}},
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto connection, call.state<db::DbPool>().acquire());
        KESTRO_TRY(std::int64_t changed,
                   connection->execute("UPDATE task_queue SET status = ?2, dead_letter_reason = ?3 WHERE id = ?1",
                                       call.text("taskId"), call.text("status"), call.text("reason")));
        return json::Value(changed);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

void use_fakes(shell::ManagedState& state) {
  state.manage<platform::Dialogs>(dialogs());
  state.manage<platform::FileLauncher>(launcher());
}

}  // namespace

int main(int argc, char** argv) {
  return app::run_program(argc, argv,
                          app::program_hooks({app_config::compiled_front_end(), register_test_commands, use_fakes}));
}
