// The bounds of what a request may carry: a brief's nesting and size, and the
// nesting of every other body. A refused request writes nothing and leaves
// the service working for everyone else.

#include <gtest/gtest.h>

#include "tests/devservice/test_service.hpp"
#include "tools/devservice/atomic_file.hpp"
#include "tools/devservice/json_body.hpp"

namespace talvorin::devservice::testing {
namespace {

TEST(json_nesting, levels_are_counted_outside_strings) {
  struct Row {
    const char* text;
    std::size_t max_depth;
    bool deeper;
  };
  const Row rows[] = {
      {"", 0, false},
      {"42", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[],{}]", 1, true},
      {"[[],{}]", 2, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"(["[[[[", "{{{{"])", 1, false},
      // An escaped quote does not end a string; an escaped backslash does not
      // escape the quote after it.
      {R"(["\"[[", "x"])", 1, false},
      {R"(["\\", []])", 1, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nests_deeper_than(row.text, row.max_depth), row.deeper)
        << row.text << " over " << row.max_depth;
  }
}

// A brief `depth` levels deep (at least 2): an object around arrays, with a
// string of brackets and quotes, which are no levels.
std::string brief_of_depth(std::size_t depth) {
  return R"({"hook":"[{\"[[ \\","deep":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// A brief of exactly `bytes` bytes written compactly.
std::string brief_of_size(std::size_t bytes) {
  return R"({"pad":")" + std::string(bytes - 10, 'x') + R"("})";
}

std::string brief_body(const std::string& brief) { return R"({"brief":)" + brief + "}"; }

class limits : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = api_.login();
    other_ = api_.login("demo-low");
    task_ = new_task(api_, owner_);
  }

  Reply save(const std::string& body) {
    return api_.patch_text("/api/generate/brief/" + task_, owner_, body);
  }
  nlohmann::json saved_brief() { return api_.get("/api/tasks/" + task_, owner_).body.at("brief"); }
  // Every file the state is kept in, as it is on disk.
  std::string state_files() const {
    std::string files;
    for (const char* name : {"state.json", "state.journal"}) {
      auto text = read_whole_file(dir_.path() / name);
      files += (text ? *text : std::string("(missing)")) + '\0';
    }
    return files;
  }

  TempDir dir_;
  TestService service_{dir_.path()};
  Api api_{service_.port()};
  std::string owner_, other_, task_;
};

TEST_F(limits, a_brief_over_the_bounds_is_refused_and_nothing_is_written) {
  struct Row {
    const char* name;
    std::string body;
    const char* message;
  };
  const Row rows[] = {
      {"200 KB nested", brief_body(brief_of_depth(100'000)), "brief 最多嵌套 32 层"},
      {"40 KB nested", brief_body(brief_of_depth(20'000)), "brief 最多嵌套 32 层"},
      {"33 levels", brief_body(brief_of_depth(33)), "brief 最多嵌套 32 层"},
      {"64 KiB and one byte", brief_body(brief_of_size(65'537)), "brief 超过 64KB, 请精简后再保存"},
  };
  const nlohmann::json kept = saved_brief();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = state_files();
    const Reply reply = save(row.body);
    EXPECT_EQ(reply.status, 400) << reply.raw;
    EXPECT_EQ(reply.body.value("message", ""), row.message);
    EXPECT_EQ(state_files(), before);
    EXPECT_EQ(saved_brief(), kept);

    const std::string others_task = new_task(api_, other_);
    ASSERT_FALSE(others_task.empty());
    EXPECT_EQ(api_.patch("/api/generate/brief/" + others_task, other_,
                         {{"brief", {{"recommended_hook", row.name}}}})
                  .status,
              200);
  }
}

TEST_F(limits, a_brief_at_the_bounds_is_kept) {
  const std::string at_size = brief_of_size(65'536);
  ASSERT_EQ(nlohmann::json::parse(at_size).dump().size(), 65'536u);
  struct Row {
    const char* name;
    std::string brief;
    std::string body;
  };
  const Row rows[] = {
      {"32 levels", brief_of_depth(32), brief_body(brief_of_depth(32))},
      {"64 KiB", at_size, brief_body(at_size)},
      // The bound is the brief's own size, not that of the text it came in.
      {"64 KiB sent with spaces", at_size,
       "{ \"brief\" : { \"pad\" : " + nlohmann::json(at_size.substr(8, 65'526)).dump() + " } }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = save(row.body);
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 200);
    EXPECT_EQ(saved_brief(), nlohmann::json::parse(row.brief));
  }
}

TEST_F(limits, every_other_body_nested_over_32_levels_is_refused) {
  // A login body whose password is `depth` levels deep, the body itself one more.
  const auto login_body = [](std::size_t depth) {
    return R"({"account":"demo","password":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Row {
    const char* path;
    std::string body;
    const char* message;
  };
  const Row rows[] = {
      {"/api/auth/login", login_body(31), "请输入账号和密码"},
      {"/api/auth/login", login_body(32), "请求体最多嵌套 32 层"},
      {"/api/auth/login", login_body(100'000), "请求体最多嵌套 32 层"},
      {"/api/generate/brief", R"({"value_prop":)" + deep + "}", "请求体最多嵌套 32 层"},
      {"/_control/users/demo", R"({"aiPoints":)" + deep + "}", "请求体最多嵌套 32 层"},
      {"/_control/faults", R"({"delay_ms":)" + deep + "}", "body nests too deep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.body.substr(0, 60));
    const std::string before = state_files();
    httplib::Headers headers{{"Authorization", "Bearer " + owner_}};
    const Reply reply =
        to_reply(api_.client().Post(row.path, headers, row.body, "application/json"));
    EXPECT_EQ(reply.status, 400) << reply.raw;
    EXPECT_EQ(reply.body.value("message", ""), row.message);
    EXPECT_EQ(state_files(), before);
  }
  EXPECT_FALSE(api_.login("demo-low").empty());
  EXPECT_FALSE(new_task(api_, owner_).empty());
}

}  // namespace
}  // namespace talvorin::devservice::testing
