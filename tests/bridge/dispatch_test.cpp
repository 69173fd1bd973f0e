/*
 * Sends calls through the dispatcher and checks what the page is told, what ran and what was
 * logged. A call passes the key check, then the permission table, and then goes to the group named
 * in its identifier; the first check that fails decides the error text. One set of groups records
 * what it ran, another goes wrong on purpose, on the calling thread or on a worker. The last tests
 * check the identifier parser and the program's default grants by themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "host/bridge/dispatcher.hpp"
#include "host/bridge/permissions.hpp"
#include "host/bridge/worker_pool.hpp"
#include "tests/bridge/recording_reply.hpp"
#include "tests/support/log_capture.hpp"

namespace talvorin::bridge {
namespace {

using testing::RecordingReply;

// Records what it ran and answers a call with its arguments; "throws" throws.
CommandGroup recording_group(std::string name, std::vector<std::string>& ran) {
  std::vector<Command> commands;
  for (const char* command : {"open", "exit", "throws"}) {
    // The name is copied into each command because it is moved into the group below. The list is
    // held by reference and must outlive the dispatcher.
    commands.push_back({command, [name, &ran](Call call) {
                          ran.push_back(name + "|" + call.command);
                          // Thrown after the entry is recorded, so that a call which failed in the
                          // group can be told from one that never got there.
                          if (call.command == "throws") throw std::runtime_error("group failed");
                          call.reply->resolve(call.args);
                        }});
  }
  return CommandGroup(std::move(name), std::move(commands));
}

// The wrong keys in the table are built around this one: k3z has its length, the empty one is
// shorter, and k3yy begins with it.
constexpr const char* kKey = "k3y";

struct Row {
  const char* label;
  std::string key;
  std::string window;
  std::string origin;
  std::string command;
  Json args;
  std::optional<std::string> error;  // nullopt: the group runs and answers its arguments
};

Dispatcher make_dispatcher(std::vector<std::string>& ran, PermissionTable table) {
  Dispatcher dispatcher(std::move(table), kKey);
  dispatcher.register_group(recording_group("shell", ran));
  dispatcher.register_group(recording_group("process", ran));
  dispatcher.register_group(recording_group("window", ran));
  return dispatcher;
}

TEST(bridge_dispatch, checks_key_then_permission_then_group) {
  // Two grants lead nowhere on purpose: no updater group is registered, and the process group has
  // no command named unhandled. Without the grants both calls would stop at the permission check
  // and the not found answer would go untested.
  PermissionTable table({Grant{"main",
                               {"talvorin://localhost"},
                               {"plugin:shell|open", "plugin:updater|check", "plugin:process|exit",
                                "plugin:process|unhandled", "plugin:process|throws"}}});
  const std::string main = "main", local = "talvorin://localhost";
  // The error text shows which check stopped the call. For example, the window group has no close
  // command, yet the answer is the refusal and not the not found text, so permission is checked
  // before the group is looked up. The look-alike origin begins with the granted one and would
  // pass a comparison by prefix.
  const std::vector<Row> rows = {
      {"granted and handled",
       kKey,
       main,
       local,
       "plugin:shell|open",
       {{"path", "x"}},
       std::nullopt},
      {"null arguments become an object", kKey, main, local, "plugin:process|exit", nullptr,
       std::nullopt},
      {"implemented but not granted", kKey, main, local, "plugin:shell|execute", Json::object(),
       "Command plugin:shell|execute not allowed by ACL"},
      {"built-in window command not granted", kKey, main, local, "plugin:window|close",
       Json::object(), "Command plugin:window|close not allowed by ACL"},
      {"granted but no group", kKey, main, local, "plugin:updater|check", Json::object(),
       "Command plugin:updater|check not found"},
      {"granted but the group does not handle it", kKey, main, local, "plugin:process|unhandled",
       Json::object(), "Command plugin:process|unhandled not found"},
      {"wrong key", "k3z", main, local, "plugin:shell|open", Json::object(),
       "Command plugin:shell|open refused: invalid bridge key"},
      {"no key", "", main, local, "plugin:shell|open", Json::object(),
       "Command plugin:shell|open refused: invalid bridge key"},
      {"longer key", "k3yy", main, local, "plugin:shell|open", Json::object(),
       "Command plugin:shell|open refused: invalid bridge key"},
      {"remote origin", kKey, main, "https://evil.example", "plugin:shell|open", Json::object(),
       "Command plugin:shell|open not allowed by ACL"},
      {"look-alike origin", kKey, main, "talvorin://localhost.evil", "plugin:shell|open",
       Json::object(), "Command plugin:shell|open not allowed by ACL"},
      {"other window", kKey, "settings", local, "plugin:shell|open", Json::object(),
       "Command plugin:shell|open not allowed by ACL"},
      {"malformed identifier", kKey, main, local, "shell|open", Json::object(),
       "Command shell|open not allowed by ACL"},
      {"arguments not an object", kKey, main, local, "plugin:shell|open", Json::array({1}),
       "Command plugin:shell|open expects its arguments as one JSON object"},
      {"the group throws", kKey, main, local, "plugin:process|throws", Json::object(),
       "group failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new list and dispatcher for each row, so that the entries belong to this one call.
    std::vector<std::string> ran;
    auto dispatcher = make_dispatcher(ran, table);
    auto reply = std::make_shared<RecordingReply>();
    dispatcher.dispatch(
        Invocation{row.key, row.window, row.origin, row.command, row.args, reply, {}});
    // There is no wait, because the recording group answers on the calling thread.
    ASSERT_EQ(reply->answers(), 1);
    EXPECT_EQ(reply->error(), row.error);
    if (!row.error) {
      EXPECT_EQ(ran.size(), 1u);
      EXPECT_EQ(*reply->value(), row.args.is_null() ? Json::object() : row.args);
    } else if (row.command == "plugin:process|throws") {
      EXPECT_EQ(ran, std::vector<std::string>{"process|throws"});
    } else {
      // The message is built only when the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(ran.empty()) << "a refused call ran " << ran.front();
    }
  }
}

// Commands that go wrong in each way a command can.
CommandGroup faulty_group(WorkerPool& workers) {
  return CommandGroup(
      "faulty",
      {
          {"throws", [](Call) { throw std::runtime_error("thrown at once"); }},
          {"throws_on_worker",
           [&workers](Call call) {
             // The pool is given the reply together with the task, so it can turn the exception
             // into the call's answer.
             workers.run(call.reply, []() -> Outcome { throw std::runtime_error("thrown later"); });
           }},
          {"drops", [](Call) {}},
          {"drops_on_worker",
           [&workers](Call call) {
             // A posted task has no known reply, so its exception can only be logged. The reply
             // held by the task is then released unanswered, which produces the second log line
             // and the page's error.
             workers.post([reply = call.reply] { throw std::logic_error("lost"); });
           }},
          {"bad_args", answers_at_once([](const ArgReader& args) -> Outcome {
             // A missing path and a path that is a number give the same error, and the table below
             // expects one text for both.
             const auto path = args.text("path");
             return path ? Outcome(*path) : Outcome(path.error());
           })},
          {"answers_twice",
           [](Call call) {
             // The first answer stands and the second is dropped, so the page sees the value 1 and
             // no error.
             call.reply->resolve(1);
             call.reply->reject("second");
           }},
          {"fails",
           answers_at_once([](const ArgReader&) -> Outcome { return failed("it did not work"); })},
      });
}

// A fault of the host (a throw, a call left unanswered) reaches the page as
// one line and the log with the command's name; a refusal or a failure of the
// command itself is the page's business and is not logged.
TEST(bridge_dispatch, every_call_is_answered_exactly_once_and_faults_are_logged) {
  struct Case {
    const char* command;
    Json args;
    std::optional<Json> value;
    // Empty means that no error is expected, to match the value_or below.
    std::string error;
    std::optional<ErrorKind> kind;
    std::vector<std::string> logged;  // in any order
  };
  const Case cases[] = {
      {"throws",
       Json::object(),
       std::nullopt,
       "thrown at once",
       ErrorKind::exception,
       {"[bridge] plugin:faulty|throws threw: thrown at once"}},
      {"throws_on_worker",
       Json::object(),
       std::nullopt,
       "thrown later",
       ErrorKind::exception,
       {"[bridge] plugin:faulty|throws_on_worker threw: thrown later"}},
      {"drops",
       Json::object(),
       std::nullopt,
       "Command plugin:faulty|drops ended without an answer",
       ErrorKind::unanswered,
       {"[bridge] Command plugin:faulty|drops ended without an answer"}},
      {"drops_on_worker",
       Json::object(),
       std::nullopt,
       "Command plugin:faulty|drops_on_worker ended without an answer",
       ErrorKind::unanswered,
       {"[bridge] Command plugin:faulty|drops_on_worker ended without an answer",
        "[bridge] a posted task threw: lost"}},
      {"bad_args",
       {{"path", 5}},
       std::nullopt,
       "invalid args `path` for command `bad_args`: expected a text",
       ErrorKind::invalid_args,
       {}},
      {"bad_args",
       Json::object(),
       std::nullopt,
       "invalid args `path` for command `bad_args`: expected a text",
       ErrorKind::invalid_args,
       {}},
      {"bad_args", {{"path", "p"}}, Json("p"), "", std::nullopt, {}},
      {"answers_twice", Json::object(), Json(1), "", std::nullopt, {}},
      {"fails", Json::object(), std::nullopt, "it did not work", ErrorKind::failed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = std::string("plugin:faulty|") + c.command;
    auto reply = std::make_shared<RecordingReply>();
    // Created before the pool and read after the pool has gone, so it also catches lines that a
    // worker writes after the answer is in.
    talvorin::testing::LogCapture log;
    {
      WorkerPool workers(2);
      // Grants just the command under test, so none of these calls is stopped by the permission
      // check.
      Dispatcher dispatcher(PermissionTable({Grant{"main", {"talvorin://localhost"}, {id}}}), kKey);
      dispatcher.register_group(faulty_group(workers));
      dispatcher.dispatch(Invocation{kKey, "main", "talvorin://localhost", id, c.args, reply, {}});
      ASSERT_TRUE(reply->wait());
    }  // every task has ended here
    // Counted once the workers have finished; a second answer arriving late from one of them would
    // show here.
    EXPECT_EQ(reply->answers(), 1);
    EXPECT_EQ(reply->value(), c.value);
    EXPECT_EQ(reply->error().value_or(""), c.error);
    EXPECT_EQ(reply->kind(), c.kind);
    auto logged = log.lines();
    // Both lists are sorted because a task that throws and drops its reply writes two lines, whose
    // order is not part of the rule.
    std::sort(logged.begin(), logged.end());
    auto expected = c.logged;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
  }
}

TEST(bridge_dispatch, parses_command_identifiers) {
  struct Case {
    const char* id;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // An identifier needs the plugin: prefix, a bar, and a text on either side of it. A hyphen or an
  // underscore belongs to the name and does not split it.
  const std::vector<Case> cases = {
      {"plugin:shell|open", std::pair<std::string, std::string>{"shell", "open"}},
      {"plugin:clipboard-manager|read_text",
       std::pair<std::string, std::string>{"clipboard-manager", "read_text"}},
      {"plugin:shell", std::nullopt},
      {"plugin:|open", std::nullopt},
      {"plugin:shell|", std::nullopt},
      {"shell|open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto parsed = parse_command_id(c.id);
    // Stops the case if the two disagree; otherwise the lines below could read parts that the case
    // does not have.
    ASSERT_EQ(parsed.has_value(), c.parts.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->group, c.parts->first);
      EXPECT_EQ(parsed->command, c.parts->second);
    }
  }
}

TEST(bridge_permissions, grants_the_programs_own_commands_only) {
  const auto table = default_permissions();
  const std::vector<std::string> granted = {
      "plugin:shell|open",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      "plugin:resources|close",
      "plugin:process|exit",
      "plugin:process|restart",
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      "plugin:credentials|get",
      "plugin:credentials|set",
      "plugin:credentials|delete",
      "plugin:notification|notify",
      "plugin:notification|listen",
      "plugin:accessibility|announce",
      "plugin:library|list",
      "plugin:library|keep",
      "plugin:library|listen",
      "plugin:library|relink",
      "plugin:library|reveal",
  };
  for (const auto& command : granted) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(table.allows("main", "talvorin://localhost", command));
    EXPECT_FALSE(table.allows("main", "https://talvorin.com", command));
    // The origin has to match as a whole: the right scheme and host with a port added is another
    // origin.
    EXPECT_FALSE(table.allows("main", "talvorin://localhost:8080", command));
    EXPECT_FALSE(table.allows("other", "talvorin://localhost", command));
  }
  // Together with the loop this keeps both lists in step: a command granted in the program fails
  // the test until it is listed here as well.
  EXPECT_EQ(granted_commands().size(), granted.size());
  // Several of these belong to groups that do have grants, such as write_image beside write_text.
  // A grant covers one command and not its whole group.
  for (const char* refused :
       {"plugin:shell|execute", "plugin:shell|kill", "plugin:window|close", "plugin:app|version",
        "plugin:webview|print", "plugin:path|resolve_directory", "plugin:event|listen",
        "plugin:clipboard-manager|write_image", "plugin:process|kill"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(table.allows("main", "talvorin://localhost", refused));
  }
}

}  // namespace
}  // namespace talvorin::bridge
