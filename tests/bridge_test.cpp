// The page bridge: methods bound by their signature, and the request bodies of the page answered
// through Bridge::call with the page's error codes.
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"
#include "support/build_paths.h"

namespace quorvane {
namespace {

struct Entry {
  std::string ID;
  int64_t Size = 0;
};
template <class V>
void describe(V& v, Entry& e) {
  v("id", e.ID);
  v("size", e.Size);
}

// One method of each shape the application object binds, answering what it read.
struct Methods {
  std::vector<std::string> shown;

  Entry Plain() { return {"bruma", 7}; }
  [[nodiscard]] Entry Constant() const { return {"ambar", 1}; }
  Result<Entry> Pair(const std::string& id, const std::string& other) { return Entry{id + "+" + other, 2}; }
  Result<std::vector<Entry>> List() { return std::vector<Entry>{{"a", 1}, {"b", 2}}; }
  Result<std::map<std::string, std::string>> States() {
    return std::map<std::string, std::string>{{"z", "up"}, {"a", "down"}};
  }
  Result<std::string> Text(const std::string& id) { return "/juegos/" + id; }
  Result<int64_t> Twice(int64_t n) { return 2 * n; }
  Status Act(const std::string& id) {
    if (id == "busy") return fail(Error::coded(PageCode::busy));
    if (id == "offline") return fail(Error::wrapPrefix("instalar " + id, offlineError()));
    if (id == "refused") return fail(Error::serverAnswer(403, "not_owned"));
    if (id == "odd") return fail(Error(ErrorKind::other, "algo raro"));
    return {};
  }
  void Show(const std::string& id) { shown.push_back(id); }
  Status Throws() { throw std::runtime_error("fallo"); }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    bridge.add("Plain", methods, &Methods::Plain);
    bridge.add("Constant", methods, &Methods::Constant);
    bridge.add("Pair", methods, &Methods::Pair);
    bridge.add("List", methods, &Methods::List);
    bridge.add("States", methods, &Methods::States);
    bridge.add("Text", methods, &Methods::Text);
    bridge.add("Twice", methods, &Methods::Twice);
    bridge.add("Act", methods, &Methods::Act);
    bridge.add("Show", methods, &Methods::Show);
    bridge.add("Throws", methods, &Methods::Throws);
  }
  Methods methods;
  Bridge bridge;
};

TEST_F(BridgeTest, RequestBodiesAreAnsweredWithTheResultOrThePageCode) {
  struct Case {
    const char* body;
    const char* reply;
    Bridge::Request request = Bridge::Request::wellFormed;
  };
  const Case cases[] = {
      // Each result shape, members in declaration order and map keys sorted.
      {R"({"method":"Plain","args":[]})", R"({"result":{"id":"bruma","size":7}})"},
      {R"({"method":"Plain"})", R"({"result":{"id":"bruma","size":7}})"},
      {R"({"method":"Constant","args":[]})", R"({"result":{"id":"ambar","size":1}})"},
      {R"({"method":"Pair","args":["a","b"]})", R"({"result":{"id":"a+b","size":2}})"},
      {R"({"method":"List","args":[]})", R"({"result":[{"id":"a","size":1},{"id":"b","size":2}]})"},
      {R"({"method":"States","args":[]})", R"({"result":{"a":"down","z":"up"}})"},
      {R"({"method":"Text","args":["bruma"]})", R"({"result":"/juegos/bruma"})"},
      {R"({"method":"Twice","args":[21]})", R"({"result":42})"},
      {R"({"method":"Act","args":["bruma"]})", R"({"result":null})"},
      {R"({"method":"Show","args":["bruma"]})", R"({"result":null})"},
      // Arguments past the last one are ignored.
      {R"({"method":"Text","args":["bruma",1,null]})", R"({"result":"/juegos/bruma"})"},
      // A method's failure answers its page code, whatever the message wrapped around it.
      {R"({"method":"Act","args":["busy"]})", R"({"error":"busy"})"},
      {R"({"method":"Act","args":["offline"]})", R"({"error":"offline"})"},
      {R"({"method":"Act","args":["refused"]})", R"({"error":"not_owned"})"},
      {R"({"method":"Act","args":["odd"]})", R"({"error":"server"})"},
      {R"({"method":"Throws","args":[]})", R"({"error":"server"})"},
      // Arguments a method that can fail cannot read.
      {R"({"method":"Text","args":[]})", R"({"error":"server"})"},
      {R"({"method":"Text","args":[null]})", R"({"error":"server"})"},
      {R"({"method":"Text","args":[7]})", R"({"error":"server"})"},
      {R"({"method":"Pair","args":["a"]})", R"({"error":"server"})"},
      {R"({"method":"Pair","args":["a",["b"]]})", R"({"error":"server"})"},
      {R"({"method":"Twice","args":[1.5]})", R"({"error":"server"})"},
      {R"({"method":"Twice","args":["2"]})", R"({"error":"server"})"},
      {R"({"method":"Act"})", R"({"error":"server"})"},
      // A method that cannot fail answers null without being called.
      {R"({"method":"Show","args":[]})", R"({"result":null})"},
      {R"({"method":"Show","args":[{"id":"x"}]})", R"({"result":null})"},
      // Requests that reach no method.
      {R"({"method":"Nothing","args":[]})", R"({"error":"server"})"},
      {R"({"method":"Text","args":{"0":"bruma"}})", R"({"error":"server"})"},
      {R"({"method":"Show","args":null})", R"({"error":"server"})"},
      {"{not json", R"({"error":"server"})", Bridge::Request::malformed},
      {R"(["Plain",[]])", R"({"error":"server"})", Bridge::Request::malformed},
      {R"({"args":[]})", R"({"error":"server"})", Bridge::Request::malformed},
      {R"({"method":7,"args":[]})", R"({"error":"server"})", Bridge::Request::malformed},
      {"", R"({"error":"server"})", Bridge::Request::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Bridge::Reply reply = bridge.call(std::string_view(c.body));
    EXPECT_EQ(dumpJson(reply.body), c.reply);
    EXPECT_EQ(reply.request, c.request);
  }
  EXPECT_EQ(methods.shown, std::vector<std::string>{"bruma"});
}

// The page bridge's method list and the page tests' are written by the build from the same
// declaration that App::bind reads; this holds the build's copy to what an App really binds.
TEST(BoundMethods, TheBuildsMethodListIsWhatTheApplicationObjectBinds) {
  std::ifstream in(testing::binDir() + "/../generated/bridge_methods.json");
  ASSERT_TRUE(in) << "the build writes generated/bridge_methods.json";
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> listed;
  ASSERT_TRUE(decodeJson(text.str(), listed));

  MemoryCredentialStore credentials;
  App app(std::make_shared<Server>("http://127.0.0.1:9"), Settings{}, credentials);
  Bridge bridge;
  app.bind(bridge);
  EXPECT_EQ(bridge.names(), listed);
}

}  // namespace
}  // namespace quorvane
