// The facade's four operations against a scripted gateway on loopback: the
// requests as they go over the wire, the results they make of the answers,
// the order of their checks (GraphQL errors, then data, then script), the
// token kept out of their failures, and the turns that calls take on the
// connection, one at a time or several in flight.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/client/client.hpp"
#include "core/connect/pelorin.hpp"
#include "core/operations/call.hpp"
#include "core/spawner/task_spawner.hpp"
#include "support/test_context.hpp"
#include "support/ws_server.hpp"

namespace pelorin {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

// What an operation ended with, flattened for tables: the result record as
// text, or the error's variant and display text.
struct Outcome {
  std::string result;  // empty on failure
  std::string error_kind;
  std::string error_text;
  bool sent = false;  // a failure's: the request had been written
};

std::string describe(const PelorinSystemInfo& info) {
  return info.serial + "|" + info.version + "|" + (info.name ? *info.name : "<none>");
}
std::string describe(const Script& script) {
  if (!script.status) return "<none>";
  switch (*script.status) {
    case ScriptStatus::LOADED: return "LOADED";
    case ScriptStatus::RUNNING: return "RUNNING";
    case ScriptStatus::ERROR: return "ERROR";
  }
  return "?";
}
std::string describe(const PlayingSequence& sequence) { return "id=" + sequence.id; }

std::string kind_of(const PelorinError& error) {
  if (error.is<GraphQLErrors>()) return "GraphQLErrors";
  if (error.is<GenericError>()) return "GenericError";
  return "CommunicationError";
}

template <class T>
Outcome outcome_from(const Result<T, PelorinError>& result) {
  if (result) return Outcome{describe(*result), "", ""};
  return Outcome{"", kind_of(result.error()), result.error().display(), result.error().request_sent()};
}

template <class T>
awaitable<Outcome> outcome_of(awaitable<Result<T, PelorinError>> operation) {
  co_return outcome_from(co_await std::move(operation));
}

// One call of the facade, with its arguments bound.
struct Call {
  std::string name;
  std::function<awaitable<Outcome>(Pelorin&)> run;
};

Call query_system_info() {
  return {"query_basic_system_info",
          [](Pelorin& p) { return outcome_of(operations::call<operations::QuerySystemInfo>(p, {}, use_awaitable)); }};
}
// The path lives in the Call, which outlives the operation it starts.
Call start_script(std::string path) {
  auto held = std::make_shared<std::string>(std::move(path));
  return {"start_script(" + *held + ")",
          [held](Pelorin& p) {
            return outcome_of(operations::call<operations::StartScript>(p, {*held}, use_awaitable));
          }};
}
Call stop_script(std::string path) {
  auto held = std::make_shared<std::string>(std::move(path));
  return {"stop_script(" + *held + ")",
          [held](Pelorin& p) {
            return outcome_of(operations::call<operations::StopScript>(p, {*held}, use_awaitable));
          }};
}
Call play_sequence(std::string path) {
  auto held = std::make_shared<std::string>(std::move(path));
  return {"play_sequence(" + *held + ")",
          [held](Pelorin& p) {
            return outcome_of(operations::call<operations::PlaySequence>(p, {*held}, use_awaitable));
          }};
}

// A gateway answer to `request_id` with the given members after the id.
std::string answer(std::uint64_t request_id, std::string_view members) {
  std::string text = R"({"type":"graphql_response","request_id":)" + std::to_string(request_id);
  if (!members.empty()) text.append(",").append(members);
  return text + "}";
}

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ctx.block_on(
        client::GatewayGraphQLClientBuilder::new_().build(server.url("/gateway"), token));
    ASSERT_TRUE(built.ok()) << built.error().display();
    facade = std::make_unique<Pelorin>(std::move(built).value(), max_in_flight);
    peer = server.accept();
    ASSERT_TRUE(peer);
  }

  // Starts `call` on the test context; the test thread plays the gateway.
  std::future<Outcome> start(const Call& call) {
    return std::async(std::launch::async,
                      [this, &call] { return ctx.block_on(call.run(*facade)); });
  }

  // Reads the next request and answers it with `members`; gives the request
  // text as sent.
  std::string serve(std::string_view members) {
    auto request = peer->read_text();
    if (!request) throw std::runtime_error("no request arrived");
    auto id = boost::json::parse(*request).at("request_id").to_number<std::uint64_t>();
    peer->send_text(answer(id, members));
    return *request;
  }

  // Runs `call` against a gateway that answers with `members`.
  Outcome exchange(const Call& call, std::string_view members, std::string* request = nullptr) {
    auto outcome = start(call);
    std::string sent = serve(members);
    if (request) *request = std::move(sent);
    return outcome.get();
  }

  std::string token = "token";  // what the client connects with
  std::size_t max_in_flight = 1;  // the facade's
  test::WsServer server;
  test::TestContext ctx;
  std::unique_ptr<Pelorin> facade;
  std::shared_ptr<test::WsPeer> peer;
};

TEST_F(FacadeTest, RequestsAsSent) {
  const std::string system_info =
      R"("document":"query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n")";
  const std::string trigger =
      R"("document":"mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n    manuallyTriggerScript(input: $input) {\n        script {\n            status\n        }\n    }\n}\n")";
  const std::string play =
      R"("document":"mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n")";
  auto request = [](int id, const std::string& document, std::string_view variables) {
    return R"({"type":"graphql","auth_token":"token","request_id":)" + std::to_string(id) + "," +
           document + R"(,"variable_values":)" + std::string(variables) + "}";
  };
  const std::string script_data = R"("data":{"data":{"manuallyTriggerScript":{"script":{}}}})";
  const std::string play_data = R"("data":{"data":{"playSequence":{"id":"1"}}})";
  struct Case {
    Call call;
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {query_system_info(), R"("data":{"data":{"system":{"serial":"s","version":"v"}}})",
       request(0, system_info, "{}")},
      {start_script("demo"), script_data,
       request(1, trigger, R"({"input":{"action":"START","path":"demo"}})")},
      {stop_script("demo"), script_data,
       request(2, trigger, R"({"input":{"action":"STOP","path":"demo"}})")},
      {play_sequence("demo"), play_data, request(3, play, R"({"input":{"projectPath":"demo"}})")},
      {start_script(""), script_data, request(4, trigger, R"({"input":{"action":"START","path":""}})")},
      {stop_script(""), script_data, request(5, trigger, R"({"input":{"action":"STOP","path":""}})")},
      {play_sequence(""), play_data, request(6, play, R"({"input":{"projectPath":""}})")},
      {start_script(" scripts/\"a\" ü\n"), script_data,
       request(7, trigger, R"({"input":{"action":"START","path":" scripts/\"a\" ü\n"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name);
    std::string sent;
    Outcome outcome = exchange(c.call, c.answer, &sent);
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(outcome.error_text, "");
  }
}

TEST_F(FacadeTest, ResultsMadeOfTheData) {
  struct Case {
    Call call;
    std::string data;  // the GraphQL response's data
    std::string expected;
  };
  auto status = [](std::string_view value) {
    return R"({"manuallyTriggerScript":{"script":{"status":)" + std::string(value) + "}}}";
  };
  const std::vector<Case> cases = {
      {query_system_info(), R"({"system":{"serial":"X100","version":"1.0","name":"Lab"}})",
       "X100|1.0|Lab"},
      {query_system_info(), R"({"system":{"serial":"X100","version":"1.0","name":null}})",
       "X100|1.0|<none>"},
      {query_system_info(), R"({"system":{"serial":"X100","version":"1.0"}})", "X100|1.0|<none>"},
      {query_system_info(), R"({"system":{"serial":"","version":"","name":""}})", "||"},
      {query_system_info(), R"({"system":{"serial":" X\u00fc ","version":"1.0-rc.1+b7"}})",
       " Xü |1.0-rc.1+b7|<none>"},
      {start_script("demo"), status(R"("RUNNING")"), "RUNNING"},
      {start_script("demo"), status(R"("LOADED")"), "LOADED"},
      {start_script("demo"), status(R"("ERROR")"), "ERROR"},
      {start_script("demo"), status(R"("PAUSED")"), "ERROR"},
      {start_script("demo"), status(R"("running")"), "ERROR"},
      {start_script("demo"), status("null"), "<none>"},
      {stop_script("demo"), status(R"("LOADED")"), "LOADED"},
      {stop_script("demo"), R"({"manuallyTriggerScript":{"script":{}}})", "<none>"},
      {play_sequence("demo"), R"({"playSequence":{"id":"42","description":"intro"}})", "id=42"},
      {play_sequence("demo"), R"({"playSequence":{"id":""}})", "id="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name + " " + c.data);
    Outcome outcome = exchange(c.call, R"("data":{"data":)" + c.data + "}");
    EXPECT_EQ(outcome.error_text, "");
    EXPECT_EQ(outcome.result, c.expected);
  }
}

TEST_F(FacadeTest, ChecksInOrder) {
  const std::string one_error =
      R"([{"message":"invalid args","locations":[{"line":2,"column":5}],"path":["manuallyTriggerScript",0]}])";
  const std::string one_error_text =
      R"(GraphQL errors: [Error { message: "invalid args", locations: Some([Location { line: 2, column: 5 }]), path: Some([Key("manuallyTriggerScript"), Index(0)]), extensions: None }])";
  const std::string system = R"({"system":{"serial":"X100","version":"1.0"}})";
  const std::string no_script = R"({"manuallyTriggerScript":{"script":null}})";
  const std::string sequence = R"({"playSequence":{"id":"7"}})";
  struct Case {
    Call call;
    std::string members;  // of the gateway's answer
    std::string kind;
    std::string text;
  };
  const std::string no_data = "GraphQL response contained no data";
  const std::string no_script_text = "GraphQL response contained no script object";
  std::vector<Case> cases = {
      // GraphQL errors come first: with data, with no data, even an empty list.
      {query_system_info(), R"("data":{"data":)" + system + R"(,"errors":)" + one_error + "}",
       "GraphQLErrors", one_error_text},
      {start_script("demo"), R"("data":{"errors":)" + one_error + "}", "GraphQLErrors",
       one_error_text},
      {play_sequence("demo"), R"("data":{"data":)" + sequence + R"(,"errors":[]})",
       "GraphQLErrors", "GraphQL errors: []"},
      {stop_script("demo"), R"("data":{"data":)" + no_script + R"(,"errors":[]})",
       "GraphQLErrors", "GraphQL errors: []"},
      // Then the data.
      {start_script("demo"), R"("data":{"data":{"manuallyTriggerScript":{}}})", "GenericError",
       no_script_text},
      {start_script("demo"), R"("data":{"data":)" + no_script + "}", "GenericError",
       no_script_text},
      {stop_script("demo"), R"("data":{"data":)" + no_script + R"(,"extensions":{"a":1}})",
       "GenericError", no_script_text},
      // Data that does not fit, and the gateway's own error text, come from
      // the client.
      {query_system_info(), R"("data":{"data":{"system":{"serial":null,"version":"1.0"}}})",
       "GenericError", "message decode error, reason: invalid type: null, expected a string"},
      {start_script("demo"), R"("data":{"data":{"manuallyTriggerScript":null},"errors":[]})",
       "GenericError",
       "message decode error, reason: invalid type: null, expected struct "
       "ManuallyTriggerScriptManuallyTriggerScript"},
      {play_sequence("demo"), R"("data":{"data":{"playSequence":{"id":42}}})", "GenericError",
       "message decode error, reason: invalid type: integer `42`, expected a string"},
      {play_sequence("demo"), R"("error":"not allowed")", "GenericError", "not allowed"},
  };
  // No data, for every operation: null, absent, and the whole response absent.
  for (const Call& call : {query_system_info(), start_script("demo"), stop_script("demo"),
                           play_sequence("demo")}) {
    cases.push_back({call, R"("data":{"data":null})", "GenericError", no_data});
    cases.push_back({call, R"("data":{"extensions":{"cost":3}})", "GenericError", no_data});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name + " " + c.members);
    Outcome outcome = exchange(c.call, c.members);
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(outcome.error_kind, c.kind);
    EXPECT_EQ(outcome.error_text, c.text);
  }
}

TEST_F(FacadeTest, AFailedOperationLeavesTheNextOneUntouched) {
  Call query = query_system_info();
  EXPECT_EQ(exchange(query, R"("data":{"errors":[]})").error_text, "GraphQL errors: []");
  EXPECT_EQ(exchange(query, R"("data":{"data":{"system":{"serial":"X","version":"2"}}})").result,
            "X|2|<none>");
}

TEST_F(FacadeTest, LostConnectionFailsTheWaitingOperationAndTheNext) {
  Call play = play_sequence("demo");
  auto waiting = start(play);
  ASSERT_TRUE(peer->read_text());
  peer->drop();
  Outcome lost = waiting.get();
  EXPECT_EQ(lost.error_kind, "GenericError");
  EXPECT_EQ(lost.error_text, "unknown: no response");

  Outcome next = ctx.block_on(query_system_info().run(*facade));
  EXPECT_EQ(next.error_kind, "GenericError");
  EXPECT_EQ(next.error_text, "message sending error, reason: send failed because receiver is gone");
}

// A client with a token as long as a real one's parts, which failures redact.
class FacadeTokenTest : public FacadeTest {
 protected:
  FacadeTokenTest() { token = "eyJhbGciOi.eyJzdWIi.c2ln"; }
};

TEST_F(FacadeTokenTest, NoFailureOfAnOperationShowsTheToken) {
  const std::string t = token;
  struct Case {
    Call call;
    std::string members;  // of the gateway's answer
    std::string text;
  };
  std::vector<Case> cases = {
      {query_system_info(),
       R"("data":{"errors":[{"message":"not )" + t + R"(","path":[")" + t + R"(",1],"extensions":{")" + t +
           R"(":[")" + t + R"("]}}]})",
       R"(GraphQL errors: [Error { message: "not [redacted]", locations: None, path: Some([Key("[redacted]"), )"
       R"(Index(1)]), extensions: Some({"[redacted]": Array [String("[redacted]")]}) }])"},
      {start_script("demo"), R"("data":{"data":{"manuallyTriggerScript":")" + t + R"("}})",
       "message decode error, reason: invalid type: string \"[redacted]\", expected struct "
       "ManuallyTriggerScriptManuallyTriggerScript"},
  };
  for (const Call& call : {query_system_info(), start_script("demo"), stop_script("demo"), play_sequence("demo")}) {
    cases.push_back({call, R"("error":")" + t + R"( has expired")", "[redacted] has expired"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name + " " + c.members);
    Outcome outcome = exchange(c.call, c.members);
    EXPECT_EQ(outcome.error_text, c.text);
  }
}

// After the token is replaced, the next call carries the new one, and its
// failure hides both, whichever the gateway echoes.
TEST_F(FacadeTokenTest, AReplacedTokenGoesWithTheNextCallAndNoFailureShowsEither) {
  const std::string old_token = token;
  const std::string new_token = "eyJhbGciOi.bmV3.c2ln";
  facade->set_auth_token(new_token);
  std::string request;
  Outcome outcome =
      exchange(play_sequence("demo"), R"("error":")" + old_token + " replaced by " + new_token + R"(")", &request);
  EXPECT_EQ(boost::json::parse(request).at("auth_token").as_string(), new_token);
  EXPECT_EQ(outcome.error_text, "[redacted] replaced by [redacted]");
}

// Calls at places taken ahead, each run as a task of its own on its place's
// strand, as the Python layer runs them; the gateway answers a sequence's
// path as its id, so each outcome shows whose answer it got.
class FacadeOrderTest : public FacadeTest {
 protected:
  struct Task {
    spawner::TaskHandle handle;     // dropping it cancels the call
    std::future<Outcome> outcome;  // or how the task's exception ended it
  };

  // What ended a task by an exception, as an outcome made on the task's own
  // thread: the exception object itself is not handed to the test's thread.
  static Outcome ended_by(std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) return {"", "operation_aborted", e.what()};
      return {"", "system_error", e.what()};
    } catch (const std::exception& e) {
      return {"", "exception", e.what()};
    }
  }

  Task run(Pelorin::OrderedCall call, std::string path) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = promise->get_future();
    spawner::TaskSpawner spawner = ctx.spawner();
    spawner::Strand strand = call.strand() ? *call.strand() : spawner.make_strand();
    spawner::TaskHandle handle = spawner.spawn_with_handle_on(
        std::move(strand), play(promise, *facade, std::move(call), std::move(path)),
        [promise](std::exception_ptr failure) {
          if (failure) promise->set_value(ended_by(failure));
        });
    return {std::move(handle), std::move(outcome)};
  }

  static awaitable<void> play(std::shared_ptr<std::promise<Outcome>> promise, Pelorin& facade,
                              Pelorin::OrderedCall call, std::string path) {
    // Named, not braced in the co_await: GCC 12 mishandles a braced
    // temporary there.
    operations::Texts<operations::PlaySequence> texts{std::move(path)};
    promise->set_value(co_await outcome_of(
        operations::call<operations::PlaySequence>(facade, std::move(call), std::move(texts), use_awaitable)));
  }

  struct Request {
    std::uint64_t id;
    std::string path;
  };
  Request read_play() {
    auto request = peer->read_text();
    if (!request) throw std::runtime_error("no request arrived");
    auto parsed = boost::json::parse(*request);
    return {parsed.at("request_id").to_number<std::uint64_t>(),
            std::string(parsed.at("variable_values").at("input").at("projectPath").as_string())};
  }
  void answer_play(const Request& request) {
    peer->send_text(answer(request.id, R"("data":{"data":{"playSequence":{"id":)" +
                                           boost::json::serialize(boost::json::value(request.path)) + "}}}"));
  }
  // Reads the next request and answers it after `quiet`, in which no other
  // request may arrive; gives the request's path.
  std::string serve_play(std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
    Request request = read_play();
    if (quiet.count() > 0) {
      EXPECT_TRUE(peer->quiet_for(quiet)) << "a request went out during the turn of " << request.path;
    }
    answer_play(request);
    return request.path;
  }

  // The call's outcome; throws (failing the test) rather than hang when the
  // call does not finish.
  static Outcome settled(Task& task) {
    if (task.outcome.wait_for(test::kWait) != std::future_status::ready) {
      throw std::runtime_error("the call did not finish");
    }
    return task.outcome.get();
  }

  // The call's task ended by its cancellation.
  static bool aborted(Task& task) { return settled(task).error_kind == "operation_aborted"; }

  static constexpr std::chrono::milliseconds kQuiet{100};
};

TEST_F(FacadeOrderTest, CallsRunOneAtATimeInTheOrderOfTheirPlacesWhateverOrderTheirTasksStartIn) {
  Pelorin::OrderedCall a = facade->reserve();
  Pelorin::OrderedCall b = facade->reserve();
  Pelorin::OrderedCall c = facade->reserve();
  Task task_c = run(std::move(c), "c");
  Task task_b = run(std::move(b), "b");
  EXPECT_TRUE(peer->quiet_for(kQuiet)) << "a call went ahead of the first place";
  Task task_a = run(std::move(a), "a");
  for (const char* expected : {"a", "b", "c"}) EXPECT_EQ(serve_play(kQuiet), expected);
  EXPECT_EQ(settled(task_a).result, "id=a");
  EXPECT_EQ(settled(task_b).result, "id=b");
  EXPECT_EQ(settled(task_c).result, "id=c");
}

TEST_F(FacadeOrderTest, APlaceGivenUpLetsTheNextCallRun) {
  {
    // Dropped before its call ever ran.
    std::optional<Pelorin::OrderedCall> unused(facade->reserve());
    Task next = run(facade->reserve(), "after unused");
    EXPECT_TRUE(peer->quiet_for(kQuiet));
    unused.reset();
    EXPECT_EQ(serve_play(), "after unused");
    EXPECT_EQ(settled(next).result, "id=after unused");
  }
  {
    // Cancelled while it waits for its turn.
    Task holder = run(facade->reserve(), "holder");
    Task waiter = run(facade->reserve(), "waiter");
    Task next = run(facade->reserve(), "after waiter");
    Request held = read_play();
    waiter.handle.cancel();
    EXPECT_TRUE(aborted(waiter));
    answer_play(held);
    EXPECT_EQ(settled(holder).result, "id=holder");
    EXPECT_EQ(serve_play(kQuiet), "after waiter");
    EXPECT_EQ(settled(next).result, "id=after waiter");
  }
  {
    // Cancelled during its turn, its request unanswered.
    Task holder = run(facade->reserve(), "cancelled holder");
    Task next = run(facade->reserve(), "after holder");
    EXPECT_EQ(read_play().path, "cancelled holder");
    holder.handle.cancel();
    EXPECT_TRUE(aborted(holder));
    EXPECT_EQ(serve_play(kQuiet), "after holder");
    EXPECT_EQ(settled(next).result, "id=after holder");
  }
}

TEST_F(FacadeOrderTest, TheTurnHasEndedWhenTheCallerGetsTheRecord) {
  // The caller of the first call, its record in hand and not yet used, runs
  // the call at the next place: that one can run only if the first call's
  // turn has ended.
  Pelorin::OrderedCall first = facade->reserve();
  Pelorin::OrderedCall second = facade->reserve();
  auto both = std::async(std::launch::async, [&] {
    return ctx.block_on(
        [](Pelorin& facade, Pelorin::OrderedCall first,
           Pelorin::OrderedCall second) -> awaitable<std::pair<std::string, Outcome>> {
          operations::Texts<operations::PlaySequence> first_texts{"first"}, second_texts{"second"};
          auto record = co_await operations::call<operations::PlaySequence>(facade, std::move(first),
                                                                            std::move(first_texts), use_awaitable);
          Outcome next = co_await outcome_of(operations::call<operations::PlaySequence>(
              facade, std::move(second), std::move(second_texts), use_awaitable));
          co_return std::pair(record ? record->id : "<failed>", std::move(next));
        }(*facade, std::move(first), std::move(second)),
        std::chrono::seconds(5));
  });
  EXPECT_EQ(serve_play(), "first");
  EXPECT_EQ(serve_play(), "second");
  auto [first_id, next] = both.get();
  EXPECT_EQ(first_id, "first");
  EXPECT_EQ(next.result, "id=second");
}

// Three calls in flight at once: their requests go out in the order of
// their places as soon as fewer than three await answers, which the gateway
// gives in an order of its own.
class FacadeInFlightTest : public FacadeOrderTest {
 protected:
  FacadeInFlightTest() { max_in_flight = 3; }

  // Tasks for the places taken now, started in the reverse order.
  std::vector<Task> run_all(const std::vector<std::string>& paths) {
    std::vector<Pelorin::OrderedCall> calls;
    for (std::size_t i = 0; i < paths.size(); ++i) calls.push_back(facade->reserve());
    std::vector<Task> tasks(paths.size());
    for (std::size_t i = paths.size(); i-- > 0;) tasks[i] = run(std::move(calls[i]), paths[i]);
    return tasks;
  }

  // The next `count` requests, in the order they came.
  std::vector<Request> read_plays(std::size_t count) {
    std::vector<Request> requests;
    for (std::size_t i = 0; i < count; ++i) requests.push_back(read_play());
    return requests;
  }
  static std::vector<std::string> paths_of(const std::vector<Request>& requests) {
    std::vector<std::string> paths;
    for (const Request& r : requests) paths.push_back(r.path);
    return paths;
  }
};

TEST_F(FacadeInFlightTest, ThreeGoOutInTheOrderOfTheCallsAndTheFourthWaitsForOneToEnd) {
  std::vector<Task> tasks = run_all({"a", "b", "c", "d"});
  std::vector<Request> sent = read_plays(3);
  EXPECT_EQ(paths_of(sent), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(peer->quiet_for(kQuiet)) << "a fourth request went out";
  // Answered out of order; each call gets its own answer.
  answer_play(sent[2]);
  EXPECT_EQ(settled(tasks[2]).result, "id=c");
  Request d = read_play();
  EXPECT_EQ(d.path, "d");
  answer_play(d);
  answer_play(sent[0]);
  answer_play(sent[1]);
  EXPECT_EQ(settled(tasks[3]).result, "id=d");
  EXPECT_EQ(settled(tasks[0]).result, "id=a");
  EXPECT_EQ(settled(tasks[1]).result, "id=b");
  // Ids in the order of the requests, as with one at a time.
  EXPECT_EQ(sent[0].id + 1, sent[1].id);
  EXPECT_EQ(sent[1].id + 1, sent[2].id);
  EXPECT_EQ(sent[2].id + 1, d.id);
}

TEST_F(FacadeInFlightTest, ACancelledOrFailedCallFreesItsPlaceAndLeavesTheOthersAlone) {
  std::vector<Task> tasks = run_all({"a", "b", "c", "waits", "e", "f"});
  std::vector<Request> sent = read_plays(3);
  ASSERT_EQ(paths_of(sent), (std::vector<std::string>{"a", "b", "c"}));
  // Cancelled while it waits for room: never sent.
  tasks[3].handle.cancel();
  EXPECT_TRUE(aborted(tasks[3]));
  EXPECT_TRUE(peer->quiet_for(kQuiet));
  // Cancelled with its request out: its room goes to the next call, and its
  // late answer is dropped.
  tasks[1].handle.cancel();
  EXPECT_TRUE(aborted(tasks[1]));
  EXPECT_EQ(read_play().path, "e");
  answer_play(sent[1]);
  // Failed by the gateway: the same.
  peer->send_text(answer(sent[0].id, R"("error":"not allowed")"));
  EXPECT_EQ(settled(tasks[0]).error_text, "not allowed");
  Request f = read_play();
  EXPECT_EQ(f.path, "f");
  answer_play(f);
  answer_play(sent[2]);
  EXPECT_EQ(settled(tasks[5]).result, "id=f");
  EXPECT_EQ(settled(tasks[2]).result, "id=c");
  EXPECT_FALSE(facade->connection().closed());
}

TEST_F(FacadeInFlightTest, TheConnectionsEndFailsEveryCallInFlightAndThoseThatWait) {
  std::vector<Task> tasks = run_all({"a", "b", "c", "waits"});
  ASSERT_EQ(paths_of(read_plays(3)), (std::vector<std::string>{"a", "b", "c"}));
  peer->drop();
  for (std::size_t i = 0; i < 3; ++i) {
    Outcome lost = settled(tasks[i]);
    EXPECT_EQ(lost.error_text, "unknown: no response");
    EXPECT_TRUE(lost.sent);
  }
  Outcome waited = settled(tasks[3]);
  EXPECT_EQ(waited.error_text, "message sending error, reason: send failed because receiver is gone");
  EXPECT_FALSE(waited.sent);
}

// Cancellation comes at any moment: while a call waits for its turn, for
// room on the connection or for its answer, and just as that wait ends (the
// gateway answers, a call before it ends, the connection ends), from
// another thread. However the two meet, each call ends once: cancelled, or
// with its own outcome; the others, and the connection, go on.
TEST_F(FacadeInFlightTest, CancellationRacesEveryWayAWaitEnds) {
  std::mt19937 random(11);
  std::atomic<bool> serving{true};
  std::thread gateway([&] {
    while (serving.load()) {
      auto request = peer->read_text(std::chrono::milliseconds(20));
      if (!request) continue;
      auto parsed = boost::json::parse(*request);
      answer_play({parsed.at("request_id").to_number<std::uint64_t>(),
                   std::string(parsed.at("variable_values").at("input").at("projectPath").as_string())});
    }
  });
  constexpr std::size_t kCalls = 12;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kCalls; ++i) paths.push_back(std::to_string(round) + "-" + std::to_string(i));
    std::vector<Task> tasks = run_all(paths);
    std::vector<std::size_t> order(kCalls);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    std::vector<bool> cancelled(kCalls, false);
    for (std::size_t k = 0; k < kCalls / 2; ++k) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
      tasks[order[k]].handle.cancel();
      cancelled[order[k]] = true;
    }
    for (std::size_t i = 0; i < kCalls; ++i) {
      Outcome outcome = settled(tasks[i]);
      if (cancelled[i] && outcome.error_kind == "operation_aborted") continue;
      EXPECT_EQ(outcome.result, "id=" + paths[i]) << outcome.error_kind << ": " << outcome.error_text;
    }
  }
  serving = false;
  gateway.join();
  EXPECT_FALSE(facade->connection().closed());
}

// Bursts of calls cancelled as soon as they are made, behind calls whose
// answers never come: the cancellations race the calls' starts and their
// turns on every thread of the context, and every call ends cancelled.
TEST_F(FacadeInFlightTest, BurstsCancelledAtOnceEndCancelled) {
  for (int burst = 0; burst < 5; ++burst) {
    std::vector<Task> tasks;
    for (int i = 0; i < 2000; ++i) {
      tasks.push_back(run(facade->reserve(), "burst"));
      if (i >= 3) tasks[i - 3].handle.cancel();  // the first ones once they have begun
    }
    for (Task& task : tasks) task.handle.cancel();
    for (Task& task : tasks) EXPECT_TRUE(aborted(task));
  }
  while (peer->read_text(std::chrono::milliseconds(50))) {
  }
  EXPECT_FALSE(facade->connection().closed());
}

TEST_F(FacadeInFlightTest, CancellationRacesTheConnectionsEnd) {
  std::mt19937 random(21);
  for (int round = 0; round < 30; ++round) {
    if (round > 0) {
      // A connection of its own for each round.
      auto built = ctx.block_on(client::GatewayGraphQLClientBuilder::new_().build(server.url("/gateway"), token));
      ASSERT_TRUE(built.ok()) << built.error().display();
      facade = std::make_unique<Pelorin>(std::move(built).value(), max_in_flight);
      peer = server.accept();
      ASSERT_TRUE(peer);
    }
    std::vector<Task> tasks = run_all({"a", "b", "c", "d", "e", "f"});
    ASSERT_EQ(paths_of(read_plays(3)), (std::vector<std::string>{"a", "b", "c"}));
    std::thread dropper([&, pause = random() % 600] {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      peer->drop();
    });
    for (std::size_t i : {1u, 3u, 5u}) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      tasks[i].handle.cancel();
    }
    dropper.join();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      Outcome outcome = settled(tasks[i]);
      if (i % 2 == 1 && outcome.error_kind == "operation_aborted") continue;
      EXPECT_TRUE(outcome.error_text == "unknown: no response" ||
                  outcome.error_text == "message sending error, reason: send failed because receiver is gone")
          << i << ": " << outcome.error_kind << ": " << outcome.error_text;
    }
  }
}

}  // namespace
}  // namespace pelorin
