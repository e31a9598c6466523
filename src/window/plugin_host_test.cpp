// A page's calls through the plugin host: the grant check before any plugin,
// own commands past the table, and each plugin against fake services.
#include "window/plugin_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/fake/fake_shell_services.h"
#include "shell/app_handle.h"

namespace kestro::plugins {
namespace {

using platform::WindowAction;

class FakeWindow final : public platform::WindowControl {
 public:
  void act(WindowAction a) override {
    actions.push_back(a);
    if (a == WindowAction::kMaximize) facts_.maximized = true;
    if (a == WindowAction::kUnmaximize) facts_.maximized = false;
  }
  platform::WindowFacts facts() const override { return facts_; }
  platform::WindowFacts facts_;
  std::vector<WindowAction> actions;
};

const app_config::Caller kMain{"main", "main", {true, "kestro://localhost/index.html"}};

class PluginHostTest : public ::testing::Test {
 protected:
  PluginHostTest() {
    window_.facts_.title = "KESTRO OS";
    window_.facts_.resizable = true;
    window_.facts_.inner_width = 1200;
    window_.facts_.inner_height = 800;
    window_.facts_.outer_x = 40;
    window_.facts_.outer_y = 30;
    window_.facts_.theme = "light";
    EXPECT_TRUE(app_.commands()
                    .add("get_local_secret", [](const shell::CommandCall&) -> shell::Reply { return json::Value("s"); })
                    .has_value());
  }

  PluginHost host(const app_config::AccessTable& table) {
    return PluginHost(table, {&window_, dialogs_, notifier_, launcher_});
  }

  // The call's answer; every call here answers before returning.
  shell::Reply call(const PluginHost& h, std::string_view name, json::Value args = json::Object{},
                    const app_config::Caller& caller = kMain) {
    std::optional<shell::Reply> got;
    h.deliver(app_, caller, shell::Invocation{std::string(name), std::move(args), [&got](shell::Reply r) {
                                                got.emplace(std::move(r));
                                              }});
    EXPECT_TRUE(got.has_value()) << name << " did not answer";
    return got ? std::move(*got) : shell::Reply(fail("no answer"));
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  shell::AppHandle app_{runtime_};
  FakeWindow window_;
  std::shared_ptr<platform::FakeDialogs> dialogs_ = std::make_shared<platform::FakeDialogs>();
  std::shared_ptr<platform::FakeNotifier> notifier_ = std::make_shared<platform::FakeNotifier>();
  std::shared_ptr<platform::FakeUriLauncher> launcher_ = std::make_shared<platform::FakeUriLauncher>();
  app_config::AccessTable table_ = *app_config::build_access_table();
};

TEST_F(PluginHostTest, OwnCommandsNeverConsultTheTableAndPluginsAlwaysDo) {
  // A table that allows nothing: own commands still answer, plugins do not run.
  const app_config::AccessTable nothing;
  PluginHost closed = host(nothing);
  EXPECT_EQ(*call(closed, "get_local_secret"), json::Value("s"));
  EXPECT_EQ(call(closed, "plugin:window|close").error().message, "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(window_.actions.empty());

  PluginHost h = host(table_);
  EXPECT_EQ(*call(h, "get_local_secret", json::Object{}, {"other", "other", {false, "https://x.invalid/"}}),
            json::Value("s"));
  EXPECT_EQ(call(h, "plugin:window|set_title", json::Object{{"value", "Hacked"}}).error().message,
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(call(h, "plugin:window|close", json::Object{}, {"other", "other", kMain.origin}).error().message,
            "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(window_.actions.empty());
  EXPECT_TRUE(call(h, "plugin:window|close").has_value());
  EXPECT_EQ(window_.actions, std::vector<WindowAction>{WindowAction::kClose});
  // An unknown own command is the dispatcher's, not the table's.
  EXPECT_EQ(call(h, "Vault_search").error().message, "Command Vault_search not found");
}

TEST_F(PluginHostTest, WindowActionsAndQueries) {
  PluginHost h = host(table_);
  for (auto [name, action] : std::vector<std::pair<const char*, WindowAction>>{{"minimize", WindowAction::kMinimize},
                                                                               {"maximize", WindowAction::kMaximize},
                                                                               {"hide", WindowAction::kHide},
                                                                               {"show", WindowAction::kShow},
                                                                               {"set_focus", WindowAction::kFocus}}) {
    window_.actions.clear();
    ASSERT_EQ(*call(h, std::string("plugin:window|") + name), json::Value()) << name;
    EXPECT_EQ(window_.actions, std::vector<WindowAction>{action}) << name;
  }
  window_.actions.clear();
  window_.facts_.maximized = false;
  ASSERT_TRUE(call(h, "plugin:window|toggle_maximize").has_value());
  ASSERT_TRUE(call(h, "plugin:window|toggle_maximize").has_value());
  EXPECT_EQ(window_.actions, (std::vector<WindowAction>{WindowAction::kMaximize, WindowAction::kUnmaximize}));
  window_.facts_.resizable = false;
  ASSERT_TRUE(call(h, "plugin:window|internal_toggle_maximize").has_value());
  EXPECT_EQ(window_.actions.size(), 2u);  // a window that cannot resize stays as it is

  EXPECT_EQ(*call(h, "plugin:window|inner_size"), (json::Value(json::Object{{"width", 1200}, {"height", 800}})));
  EXPECT_EQ(*call(h, "plugin:window|outer_position"), (json::Value(json::Object{{"x", 40}, {"y", 30}})));
  EXPECT_EQ(*call(h, "plugin:window|title"), json::Value("KESTRO OS"));
  EXPECT_EQ(*call(h, "plugin:window|theme"), json::Value("light"));
  EXPECT_EQ(*call(h, "plugin:window|is_maximized"), json::Value(false));
  EXPECT_EQ(*call(h, "plugin:window|is_maximizable"), json::Value(false));
  EXPECT_EQ(*call(h, "plugin:window|scale_factor"), json::Value(1.0));
  EXPECT_EQ(call(h, "plugin:window|minimize", json::Object{{"label", "other"}}).error().message,
            "window not found: other");
  EXPECT_TRUE(call(h, "plugin:window|minimize", json::Object{{"label", "main"}}).has_value());

  PluginHost no_window(table_, {nullptr, dialogs_, notifier_, launcher_});
  EXPECT_EQ(call(no_window, "plugin:window|minimize").error().message, "window not found: main");
}

TEST_F(PluginHostTest, AppPathAndWhatThisPlatformDoesNotProvide) {
  PluginHost h = host(table_);
  EXPECT_EQ(*call(h, "plugin:app|name"), json::Value("KESTRO"));
  EXPECT_EQ(*call(h, "plugin:app|version"), json::Value("0.1.15"));
  EXPECT_EQ(*call(h, "plugin:app|identifier"), json::Value("com.kestro.desktop"));
  EXPECT_EQ(*call(h, "plugin:path|join", json::Object{{"paths", json::Array{"/a", "b", "../c"}}}), json::Value("/a/c"));
  EXPECT_EQ(*call(h, "plugin:path|basename", json::Object{{"path", "/x/y.txt"}, {"ext", ".txt"}}), json::Value("y"));
  EXPECT_EQ(*call(h, "plugin:path|is_absolute", json::Object{{"path", "rel"}}), json::Value(false));
  EXPECT_EQ(call(h, "plugin:path|dirname", json::Object{{"path", "/"}}).error().message,
            "the path \"/\" has no parent");
  EXPECT_TRUE(call(h, "plugin:path|dirname", json::Object{{"path", 5}})
                  .error()
                  .message.starts_with("invalid args `path` for command `plugin:path|dirname`"));
  EXPECT_TRUE(call(h, "plugin:path|normalize")
                  .error()
                  .message.starts_with("invalid args `path` for command `plugin:path|normalize`"));
  for (const char* id : {"plugin:tray|new", "plugin:window|available_monitors", "plugin:path|resolve_directory",
                         "plugin:app|toolkit_version", "plugin:updater|check", "plugin:notification|cancel",
                         "plugin:event|listen", "plugin:menu|new"}) {
    EXPECT_EQ(call(h, id).error().message, std::string("Command ") + id + " is not available on this platform");
  }
}

TEST_F(PluginHostTest, ShellStartsNothingAndOpensOnlyWebAndMailAddresses) {
  PluginHost h = host(table_);
  const json::Value npm = json::Object{{"program", "npm"}, {"args", json::Array{"run", "dev"}}};
  const json::Value sidecar = json::Object{{"program", "kestro-backend"}, {"args", json::Array{}}, {"sidecar", true}};
  EXPECT_EQ(call(h, "plugin:shell|execute", npm).error().message,
            "Command plugin:shell|execute refused: the front end cannot start programs");
  EXPECT_EQ(call(h, "plugin:shell|execute", sidecar).error().message,
            "Command plugin:shell|execute refused: the front end cannot start programs");
  EXPECT_EQ(call(h, "plugin:shell|spawn", npm).error().message,
            "Command plugin:shell|spawn refused: the front end cannot start programs");
  EXPECT_EQ(call(h, "plugin:shell|kill", json::Object{{"pid", 1}}).error().message,
            "Command plugin:shell|kill not allowed by ACL");

  for (const char* allowed : {"https://kestro.invalid/help", "http://127.0.0.1:4003/x", "HTTPS://Example.com",
                              "mailto:someone@example.com"}) {
    EXPECT_TRUE(call(h, "plugin:shell|open", json::Object{{"path", allowed}}).has_value()) << allowed;
  }
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "JavaScript:alert(1)", "https:/x",
                              "https:///x", "ftp://example.com/", "smb://nas/share", "/usr/bin/xterm", "",
                              "https://a.invalid/ x", "https://a.invalid/\nx", "mailto:", "data:text/html,x"}) {
    EXPECT_EQ(call(h, "plugin:shell|open", json::Object{{"path", refused}}).error().message,
              "only http, https and mailto addresses can be opened")
        << refused;
  }
  EXPECT_FALSE(
      call(h, "plugin:shell|open", json::Object{{"path", "https://x.invalid/"}, {"with", "firefox"}}).has_value());
  EXPECT_EQ(launcher_->opened(), (std::vector<std::string>{"https://kestro.invalid/help", "http://127.0.0.1:4003/x",
                                                           "HTTPS://Example.com", "mailto:someone@example.com"}));
}

TEST_F(PluginHostTest, DialogsAndNotificationsGoThroughTheServices) {
  PluginHost h = host(table_);
  // Cancelled: null.
  EXPECT_EQ(*call(h, "plugin:dialog|open", json::Object{{"options", json::Object{{"directory", true}}}}),
            json::Value());
  ASSERT_EQ(dialogs_->opened().size(), 1u);
  EXPECT_TRUE(dialogs_->opened()[0].directory);
  dialogs_->answer_next(std::vector<std::string>{"/home/u/Docs"});
  EXPECT_EQ(*call(h, "plugin:dialog|open", json::Object{{"options", json::Object{{"title", "Pick"}}}}),
            json::Value("/home/u/Docs"));
  dialogs_->answer_next(std::vector<std::string>{"/a", "/b"});
  EXPECT_EQ(*call(h, "plugin:dialog|open",
                  json::Object{{"options",
                                json::Object{{"multiple", true},
                                             {"filters", json::Array{json::Object{
                                                             {"name", "PDF"}, {"extensions", json::Array{"pdf"}}}}}}}}),
            (json::Value(json::Array{"/a", "/b"})));
  ASSERT_EQ(dialogs_->opened().size(), 3u);
  EXPECT_EQ(dialogs_->opened()[2].filters.at(0).extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(*call(h, "plugin:dialog|save"), json::Value());
  EXPECT_EQ(*call(h, "plugin:dialog|message", json::Object{{"message", "Saved"}, {"kind", "warning"}}), json::Value());
  ASSERT_EQ(dialogs_->messages().size(), 1u);
  EXPECT_EQ(dialogs_->messages()[0].kind, platform::MessageKind::kWarning);
  EXPECT_FALSE(call(h, "plugin:dialog|message", json::Object{{"message", "x"}, {"kind", "loud"}}).has_value());

  EXPECT_EQ(*call(h, "plugin:notification|is_permission_granted"), json::Value(true));
  EXPECT_EQ(*call(h, "plugin:notification|request_permission"), json::Value("granted"));
  EXPECT_EQ(*call(h, "plugin:notification|notify",
                  json::Object{{"options", json::Object{{"title", "Indexed"}, {"body", "12 files"}}}}),
            json::Value());
  ASSERT_EQ(notifier_->sent().size(), 1u);
  EXPECT_EQ(notifier_->sent()[0].title, "Indexed");
  EXPECT_EQ(notifier_->sent()[0].body, "12 files");
  notifier_->fail_with("no service");
  EXPECT_EQ(
      call(h, "plugin:notification|show", json::Object{{"options", json::Object{{"title", "t"}}}}).error().message,
      "no service");
}

}  // namespace
}  // namespace kestro::plugins
