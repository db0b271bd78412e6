// The gateway client against a scripted WebSocket server on loopback.

#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/client/client.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "support/client_calls.hpp"
#include "support/log_capture.hpp"
#include "support/test_context.hpp"
#include "support/ws_server.hpp"

namespace pelorin {
namespace {

namespace json = boost::json;
using client::GatewayGraphQLClient;
using client::GatewayGraphQLClientBuilder;
using test::PendingGraphQLRequest;

// An operation of the tests' own: its data must be an object with `value`.
struct TestOperation {
  using Response = graphql::OperationResponse<graphql::Json>;
  std::string document = "query Test {\n  value\n}\n";
  graphql::Json variables = graphql::JsonObject{};

  std::string_view get_document() const { return document; }
  graphql::Json get_variables() const { return variables; }
  Result<Response, std::string> decode(graphql::RawOperationResponse raw) const {
    Response typed;
    if (raw.data) {
      if (!raw.data->is_object() || !raw.data->as_object().contains("value")) {
        return err(std::string("missing field `value`"));
      }
      typed.data = std::move(raw.data);
    }
    typed.errors = std::move(raw.errors);
    typed.extensions = std::move(raw.extensions);
    return typed;
  }
};
static_assert(graphql::GraphQLOperation<TestOperation>);

using Pending = PendingGraphQLRequest<TestOperation>;
using Outcome = Result<TestOperation::Response, client::Error>;

constexpr std::string_view kNoResponse = "unknown: no response";
constexpr std::string_view kReceiverGone = "message sending error, reason: send failed because receiver is gone";

std::string answer(std::uint64_t id, std::string_view members) {
  return R"({"type":"graphql_response","request_id":)" + std::to_string(id) + (members.empty() ? "" : ",") +
         std::string(members) + "}";
}
std::string data_answer(std::uint64_t id, int value) {
  return answer(id, R"("data":{"data":{"value":)" + std::to_string(value) + "}}");
}

// The socket of this process whose local port is `port` (the client's end
// of a connection), to break it from outside the client.
int socket_with_local_port(std::uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// Each test runs on a context of two threads (strands serialise each
// connection) and on one of a single thread (no strands).
class ClientTest : public ::testing::TestWithParam<int> {
 protected:
  test::WsServer server;
  test::TestContext ctx{GetParam()};
  test::LogCapture logs;

  Result<GatewayGraphQLClient, PelorinError> build(const std::string& url, const std::string& token = "token",
                                                   client::ConnectOptions options = {}) {
    return ctx.block_on(GatewayGraphQLClientBuilder::new_().build(url, token, std::move(options)));
  }

  GatewayGraphQLClient connect(const std::string& token = "token") {
    auto built = build(server.url("/gateway"), token);
    if (!built) throw std::runtime_error("connect failed: " + built.error().display());
    return std::move(built).value();
  }

  Result<Pending, client::Error> query(GatewayGraphQLClient& client, TestOperation operation = {}) {
    return ctx.block_on(test::graphql_query(client, std::move(operation)));
  }

  Pending send(GatewayGraphQLClient& client, TestOperation operation = {}) {
    auto sent = query(client, std::move(operation));
    if (!sent) throw std::runtime_error("query failed: " + sent.error().display());
    return std::move(sent).value();
  }

  Outcome wait(Pending& pending) { return ctx.block_on(std::move(pending.result)); }

  // The display text of a failed outcome ("" and a test failure otherwise).
  template <class T>
  std::string failure(const Result<T, client::Error>& outcome) {
    EXPECT_FALSE(outcome.ok());
    return outcome.ok() ? std::string() : outcome.error().display();
  }

  static int value_of(const Outcome& outcome) {
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
    if (!outcome.ok() || !outcome->data) return -1;
    return static_cast<int>(outcome->data->as_object().at("value").as_int64());
  }

  std::shared_ptr<test::WsPeer> accept() {
    auto peer = server.accept();
    if (!peer) throw std::runtime_error("no connection");
    return peer;
  }
};

TEST_P(ClientTest, RequestsCarryIdsFromZeroPerConnectionAndTheExactWireForm) {
  auto first = connect("tok\"en");
  auto peer = accept();
  auto second = connect();
  auto other = accept();

  TestOperation with_variables;
  with_variables.variables = json::object{{"path", "/scripts/ä.lua"}, {"b", 1}, {"a", nullptr}};
  auto p0 = send(first, with_variables);
  EXPECT_EQ(*peer->read_text(),
            R"({"type":"graphql","auth_token":"tok\"en","request_id":0,"document":"query Test {\n  value\n}\n",)"
            R"("variable_values":{"a":null,"b":1,"path":"/scripts/ä.lua"}})");
  auto p1 = send(first);
  EXPECT_EQ(peer->read_json().at("request_id"), 1);
  // The second request fails; the third still gets the next identifier.
  peer->send_text(answer(1, R"("error":"refused")"));
  EXPECT_EQ(failure(wait(p1)), "refused");
  auto p2 = send(first);
  EXPECT_EQ(peer->read_json().at("request_id"), 2);

  // The other connection counts on its own.
  auto q0 = send(second);
  EXPECT_EQ(other->read_json().at("request_id"), 0);
  EXPECT_EQ(p0.id, 0u);
  EXPECT_EQ(p2.id, 2u);
  EXPECT_EQ(q0.id, 0u);
}

TEST_P(ClientTest, AnswersInAnyOrderReachTheirRequests) {
  auto client = connect();
  auto peer = accept();
  std::vector<Pending> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(send(client));
  for (int i = 0; i < 3; ++i) peer->read_text();
  peer->send_text(data_answer(2, 20));
  peer->send_text(data_answer(0, 0));
  peer->send_text(data_answer(1, 10));
  EXPECT_EQ(value_of(wait(pending[1])), 10);
  EXPECT_EQ(value_of(wait(pending[0])), 0);
  EXPECT_EQ(value_of(wait(pending[2])), 20);
}

TEST_P(ClientTest, AnswerShapesAndWhatTheCallerSees) {
  struct Case {
    std::string members;
    std::string expected_failure;  // empty: success with value 5
  };
  const std::vector<Case> cases = {
      {R"("data":{"data":{"value":5}},"error":"ignored")", ""},
      {R"("data":null,"error":"gateway says no")", "gateway says no"},
      {R"("error":"")", ""},  // an empty GatewayError text
      {"", std::string(kNoResponse)},
      {R"("data":{"data":{"other":1}})", "message decode error, reason: missing field `value`"},
  };
  auto client = connect();
  auto peer = accept();
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto pending = send(client);
    peer->read_text();
    peer->send_text(answer(id++, c.members));
    auto outcome = wait(pending);
    if (c.members == R"("error":"")") {
      ASSERT_FALSE(outcome.ok());
      EXPECT_TRUE(outcome.error().is<client::Error::GatewayError>());
      EXPECT_EQ(outcome.error().display(), "");
    } else if (c.expected_failure.empty()) {
      EXPECT_EQ(value_of(outcome), 5);
    } else {
      EXPECT_EQ(failure(outcome), c.expected_failure);
    }
  }
  // None of these ended the connection.
  auto last = send(client);
  peer->read_text();
  peer->send_text(data_answer(id, 7));
  EXPECT_EQ(value_of(wait(last)), 7);
  EXPECT_TRUE(logs.lines(log::Level::warn).empty());
}

TEST_P(ClientTest, AnswerIsKeptUntilResultIsAwaited) {
  auto client = connect();
  auto peer = accept();
  auto early = send(client);
  peer->read_text();
  peer->send_text(data_answer(0, 3));
  // Make sure the answer has been delivered before anybody awaits it.
  auto probe = send(client);
  peer->read_text();
  peer->send_text(data_answer(1, 4));
  EXPECT_EQ(value_of(wait(probe)), 4);
  EXPECT_EQ(value_of(wait(early)), 3);
}

TEST_P(ClientTest, TheGatewayEndingTheConnectionFailsWaitingAndLaterRequests) {
  struct Case {
    std::string name;
    std::function<void(test::WsPeer&)> end;
    std::string ending;  // how the line of the end goes on after "ended: "
    bool warned;         // at WARNING (an unexpected end); else at INFO
  };
  const std::vector<Case> cases = {
      {"normal close with reason", [](test::WsPeer& p) { p.close("going away"); },
       R"(the gateway closed the connection with code 1000 and reason "going away")", false},
      {"close without a code", [](test::WsPeer& p) { p.close(std::nullopt); },
       "the gateway closed the connection without a close code", true},
      {"binary", [](test::WsPeer& p) { p.send_binary(data_answer(0, 1)); },
       "message decode error, reason: binary messages not yet supported", true},
      {"malformed JSON", [](test::WsPeer& p) { p.send_text("{\"type\":"); }, "message decode error, reason: ", true},
      {"unexpected type", [](test::WsPeer& p) { p.send_text(R"({"type":"GraphQL_Response","request_id":0})"); },
       "message decode error, reason: ", true},
      {"unknown request", [](test::WsPeer& p) { p.send_text(data_answer(7, 1)); },
       "message decode error, reason: Received message for unknown request", true},
      {"TCP drop", [](test::WsPeer& p) { p.drop(); }, "the connection failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto client = connect();
    auto peer = accept();
    auto waiting = send(client);
    peer->read_text();
    c.end(*peer);
    EXPECT_EQ(failure(wait(waiting)), kNoResponse);
    EXPECT_EQ(failure(query(client)), kReceiverGone);
    // One line says why it ended, at the level its kind of end asks for.
    auto warnings = logs.lines(log::Level::warn);
    auto infos = logs.lines(log::Level::info);
    std::vector<std::string> endings;
    for (const auto& line : c.warned ? warnings : infos) {
      if (line.find(" ended: ") != std::string::npos) endings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].rfind("connection to 127.0.0.1:", 0), 0u) << endings[0];
    EXPECT_EQ(endings[0].find(" ended: " + c.ending), endings[0].find(" ended: ")) << endings[0];
    // Nothing was written for the refused request.
    EXPECT_TRUE(peer->quiet_for(std::chrono::milliseconds(50)));
  }
}

// A request that the connection's end fails says whether it had been handed
// to the socket write (the gateway may have acted on it) or not: the one
// being written has, the one queued behind it and a refused one have not.
TEST_P(ClientTest, AFailedRequestSaysWhetherItHadLeft) {
  auto client = connect();
  auto peer = accept();
  TestOperation large;
  // More than the socket buffers hold: its write is still going on when
  // the connection ends.
  large.variables = graphql::JsonObject{{"blob", std::string(std::size_t{32} << 20, 'x')}};
  auto writing = send(client, large);
  auto queued = send(client);
  peer->drop();

  struct Case {
    const char* name;
    Outcome outcome;
    bool sent;
  };
  Case cases[] = {{"being written", wait(writing), true}, {"queued", wait(queued), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.outcome), kNoResponse);
    if (c.outcome.ok()) continue;
    ASSERT_TRUE(c.outcome.error().ending());
    EXPECT_EQ(c.outcome.error().ending()->sent, c.sent);
    EXPECT_EQ(c.outcome.error().ending()->close_code, std::nullopt);
    EXPECT_TRUE(c.outcome.error().cause());
  }
  auto refused = query(client);
  EXPECT_EQ(failure(refused), kReceiverGone);
  if (!refused.ok()) {
    ASSERT_TRUE(refused.error().ending());
    EXPECT_FALSE(refused.error().ending()->sent);
  }
}

TEST_P(ClientTest, DuplicateAnswerDeliversTheFirstAndEndsTheConnection) {
  auto client = connect();
  auto peer = accept();
  auto first = send(client);
  auto second = send(client);
  peer->read_text();
  peer->read_text();
  peer->send_text(data_answer(0, 1));
  peer->send_text(data_answer(0, 2));
  EXPECT_EQ(value_of(wait(first)), 1);
  EXPECT_EQ(failure(wait(second)), kNoResponse);
  EXPECT_EQ(failure(query(client)), kReceiverGone);
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "ended: message decode error, reason: Received message for unknown request"));
}

TEST_P(ClientTest, PingIsAnsweredAndChangesNothingElse) {
  auto client = connect();
  auto peer = accept();
  peer->send_ping("are you there");
  EXPECT_TRUE(peer->wait_pong("are you there"));
  auto pending = send(client);
  peer->read_text();
  peer->send_text(data_answer(0, 9));
  EXPECT_EQ(value_of(wait(pending)), 9);
  EXPECT_TRUE(logs.lines(log::Level::warn).empty());
}

TEST_P(ClientTest, MessageOverSixtyFourMebibytesEndsTheConnection) {
  auto client = connect();
  auto peer = accept();
  auto waiting = send(client);
  peer->read_text();
  peer->send_text(std::string((std::size_t{64} << 20) + 1, ' '));
  EXPECT_EQ(failure(wait(waiting)), kNoResponse);
  EXPECT_TRUE(logs.contains(log::Level::warn, "exceeded"));
  EXPECT_EQ(failure(query(client)), kReceiverGone);
}

TEST_P(ClientTest, SetUpFailuresSayWhatWentWrong) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string expected;  // the whole text, or its beginning when it ends with "..."
    std::size_t tcp_connections;  // made to the server on the way
    client::ConnectOptions options = {};
  };
  client::ConnectOptions missing_ca;
  missing_ca.ca_file = "/nonexistent/ca.pem";
  client::ConnectOptions short_open;
  short_open.open_timeout = 0.2;
  const std::vector<Case> cases = {
      {"no url at all", "Communication error: HTTP format error: ...", 0},
      {"ftp://127.0.0.1/x", "Communication error: URL error: URL scheme not supported", 0},
      {"ftp://127.0.0.1:" + port + "/x", "Communication error: URL error: URL scheme not supported", 1},
      {"ws:///x", "Communication error: URL error: No host name in the URL", 0},
      // Without a scheme: found at once without a port, after TCP with one.
      {"//127.0.0.1/x", "Communication error: URL error: URL scheme not supported", 0},
      {"//127.0.0.1:" + port + "/x", "Communication error: URL error: URL scheme not supported", 1},
      {"ws://127.0.0.1:70000/", "Communication error: URL error: invalid port number 70000 (0 to 65535)", 0},
      // A CA file that can't be loaded fails before any traffic; a server
      // that never answers the TLS handshake, at the open timeout.
      {"wss://127.0.0.1:" + port + "/",
       R"(Communication error: TLS error: cannot load CA file "/nonexistent/ca.pem": No such file or directory)", 0,
       missing_ca},
      {"wss://127.0.0.1:" + port + "/", "Communication error: open timeout: the connection was not opened within 0.2 s",
       1, short_open},
      {"ws://127.0.0.1:" + std::to_string(test::unused_port()) + "/",
       "Communication error: IO error: Connection refused", 0},
  };
  // The system's CA store is loaded once per process, within the first
  // wss:// connect's open timeout: loaded here, so that the short timeout
  // above meets the TLS handshake and not the load (which the sanitizers
  // slow down).
  (void)build("wss://127.0.0.1:" + std::to_string(test::unused_port()) + "/", "token");
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = build(c.url, "token", c.options);
    ASSERT_FALSE(built.ok());
    EXPECT_TRUE(built.error().is<CommunicationError>());
    std::string text = built.error().display();
    if (c.expected.ends_with("...")) {
      EXPECT_EQ(text.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << text;
      EXPECT_GT(text.size(), c.expected.size() - 3);
    } else {
      EXPECT_EQ(text, c.expected);
    }
    connections += c.tcp_connections;
    EXPECT_EQ(server.tcp_connections(connections), connections);
  }
}

TEST_P(ClientTest, HandshakeRefusalsSayWhatWentWrong) {
  server.set_handshake(test::Handshake::http_status, 401);
  auto refused = build(server.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Communication error: HTTP error: 401 Unauthorized");

  server.set_handshake(test::Handshake::bad_accept_key);
  auto broken = build(server.url());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display().rfind("Communication error: WebSocket protocol error: ", 0), 0u)
      << broken.error().display();
}

TEST_P(ClientTest, SetUpFailuresCarryWhatFailedAsValues) {
  using What = ConnectFailure::What;
  using test::Handshake;
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    What what;
    std::optional<std::uint16_t> http_status;
    std::optional<int> os_errno;
    bool network;
    Handshake handshake = Handshake::accept;  // the server's, for server.url()
    unsigned status = 0;
    client::ConnectOptions options = {};
  };
  client::ConnectOptions short_open;
  short_open.open_timeout = 0.2;
  client::ConnectOptions missing_ca;
  missing_ca.ca_file = "/nonexistent/ca.pem";
  const std::string refused = "ws://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
  const std::string tls_url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::vector<Case> cases = {
      {"refused", refused, ErrorKind::connect, What::io, std::nullopt, ECONNREFUSED, true},
      {"bad port", "ws://127.0.0.1:70000/", ErrorKind::invalid_url, What::url, std::nullopt, std::nullopt, false},
      {"unparsable", "no url at all", ErrorKind::invalid_url, What::url, std::nullopt, std::nullopt, false},
      {"missing CA file", tls_url, ErrorKind::connect, What::tls, std::nullopt, std::nullopt, false,
       Handshake::accept, 0, missing_ca},
      {"http 503", server.url(), ErrorKind::connect, What::http_refused, 503, std::nullopt, false,
       Handshake::http_status, 503},
      {"bad accept key", server.url(), ErrorKind::connect, What::protocol, std::nullopt, std::nullopt, false,
       Handshake::bad_accept_key},
      {"never answered", server.url(), ErrorKind::open_timeout, What::timeout, std::nullopt, std::nullopt, false,
       Handshake::never_answer, 0, short_open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handshake(c.handshake, c.status);
    auto built = build(c.url, "token", c.options);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), c.kind);
    const auto& failure = built.error().connect_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->what, c.what);
    EXPECT_EQ(failure->http_status, c.http_status);
    EXPECT_EQ(failure->os_errno, c.os_errno);
    EXPECT_EQ(failure->network, c.network);
    // Where it tried: the URL's host and port, or nothing for a URL that can't be used.
    if (c.kind == ErrorKind::invalid_url) {
      EXPECT_EQ(failure->host, std::nullopt);
      EXPECT_EQ(failure->port, std::nullopt);
    } else {
      EXPECT_EQ(failure->host, "127.0.0.1");
      EXPECT_EQ(failure->port, static_cast<std::uint16_t>(std::stoi(c.url.substr(c.url.rfind(':') + 1))));
    }
  }
}

TEST_P(ClientTest, ConnectingCanBeAbandonedWhileTheHandshakeGoesUnanswered) {
  server.set_handshake(test::Handshake::never_answer);
  // Cancelled after the time-out; block_on returns once the task has ended.
  EXPECT_THROW(ctx.block_on(GatewayGraphQLClientBuilder::new_().build(server.url(), "token"),
                            std::chrono::milliseconds(300)),
               std::runtime_error);
  EXPECT_TRUE(server.accept());
  EXPECT_TRUE(ctx.drain());
}

TEST_P(ClientTest, HandshakeCarriesOnlyTheHeadersTheProtocolRequires) {
  auto client = connect();
  auto peer = accept();
  std::vector<std::string> names;
  for (const auto& [name, value] : peer->handshake_headers()) {
    names.push_back(name);
    if (name == "Host") EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));
  EXPECT_EQ(peer->handshake_target(), "/gateway");
}

TEST_P(ClientTest, DroppingTheClientClosesWithoutCloseFrameAndLeavesNoTask) {
  std::optional<Pending> waiting;
  {
    auto client = connect();
    auto peer = accept();
    waiting = send(client);
    peer->read_text();
    {
      GatewayGraphQLClient gone = std::move(client);
    }
    EXPECT_TRUE(peer->wait_ended());
    EXPECT_FALSE(peer->close_frame_received());
  }
  EXPECT_EQ(failure(wait(*waiting)), kNoResponse);
  EXPECT_TRUE(ctx.drain()) << "a task, timer or socket operation is left";
  EXPECT_TRUE(logs.lines(log::Level::warn).empty());
}

TEST_P(ClientTest, TokenNeverAppearsInLogLines) {
  const std::string token = "eyJhbGciOi.secret-\"payload\"\\.sig";
  auto client = connect(token);
  auto peer = accept();
  auto pending = send(client);
  auto request = peer->read_json();
  EXPECT_EQ(request.at("auth_token"), token.c_str());
  // The gateway echoes the token back in an answer (the client passes its
  // text on: failures are redacted by the facade), then ends on bad input.
  peer->send_text(answer(0, R"("error":)" + json::serialize(json::string(token))));
  EXPECT_EQ(failure(wait(pending)), token);
  auto waiting = send(client);
  peer->read_text();
  peer->send_text("garbage " + token);
  EXPECT_EQ(failure(wait(waiting)), kNoResponse);

  EXPECT_TRUE(logs.contains(log::Level::trace, "Sending message to "));
  EXPECT_TRUE(logs.contains(log::Level::trace, "<redacted>"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "ended: message decode error"));
  for (const auto& [level, line] : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// A replaced token: later requests carry it, and neither it nor the one
// before shows in a log line or, through the failure redactor, a failure,
// also when the gateway echoes both.
TEST_P(ClientTest, AReplacedTokenGoesWithLaterRequestsAndEveryTokenStaysHidden) {
  const std::string first = "eyJhbGciOi.first-\"payload\".sig";
  const std::string second = "eyJhbGciOi.second-payload.sig";
  auto client = connect(first);
  auto peer = accept();
  auto before = send(client);
  EXPECT_EQ(peer->read_json().at("auth_token"), first.c_str());
  client.set_auth_token(second);
  auto after = send(client);
  EXPECT_EQ(peer->read_json().at("auth_token"), second.c_str());

  const std::string echoed = first + " and " + second;
  peer->send_text(answer(0, R"("error":)" + json::serialize(json::string(echoed))));
  peer->send_text(answer(1, R"("error":)" + json::serialize(json::string(echoed))));
  for (Pending* pending : {&before, &after}) {
    auto outcome = wait(*pending);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(client.failure_redactor().apply(PelorinError::from(outcome.error())).display(),
              "[redacted] and [redacted]");
  }
  EXPECT_TRUE(logs.contains(log::Level::trace, "<redacted>"));
  for (const auto& [level, line] : logs.lines()) {
    EXPECT_EQ(line.find("payload"), std::string::npos) << line;
  }
}

TEST_P(ClientTest, TrafficIsLoggedAtTrace) {
  auto client = connect();
  auto peer = accept();
  auto pending = send(client);
  peer->read_text();
  peer->send_text(data_answer(0, 1));
  EXPECT_EQ(value_of(wait(pending)), 1);
  auto trace = logs.lines(log::Level::trace);
  auto has = [&](std::string_view prefix) {
    return std::any_of(trace.begin(), trace.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
  };
  // One line per message, naming the connection, with its JSON as it is on the wire.
  const std::string peer_label = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(has("Sending message to " + peer_label + ": {\"type\":\"graphql\""));
  EXPECT_TRUE(has("Received message from " + peer_label + ": " + data_answer(0, 1)));
  EXPECT_EQ(trace.size(), 2u);
}

// A failed write ends the connection as an unanswered keep-alive does:
// waiting requests fail with the write's error as the cause, later ones are
// refused at once, and the socket closes, so that a gateway that keeps its
// side open can't hold the receiver loop.
TEST_P(ClientTest, FailedWriteEndsTheConnection) {
  auto client = connect();
  auto peer = accept();
  auto waiting = send(client);
  peer->read_text();
  const std::uint16_t client_port = peer->client_port();
  int fd = socket_with_local_port(client_port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);  // the client's next write fails

  auto queued = query(client);
  if (queued.ok()) EXPECT_EQ(failure(wait(queued.value())), kNoResponse);
  else EXPECT_EQ(queued.error().display(), kReceiverGone);
  auto outcome = wait(waiting);
  EXPECT_EQ(failure(outcome), kNoResponse);
  if (!outcome.ok()) EXPECT_EQ(outcome.error().cause(), "message sending error, reason: Broken pipe");
  EXPECT_EQ(failure(query(client)), kReceiverGone);
  EXPECT_TRUE(client.connection().closed());

  const auto deadline = std::chrono::steady_clock::now() + test::kWait;
  while (socket_with_local_port(client_port) >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(socket_with_local_port(client_port), 0) << "the client's socket is still open";
}

// An answer for a request whose caller stopped waiting is dropped; the
// connection goes on.
TEST_P(ClientTest, AnswerForAnAbandonedRequestIsDiscarded) {
  auto client = connect();
  auto peer = accept();
  {
    auto dropped = send(client);  // result dropped without being awaited
  }
  auto cancelled = send(client);
  // Await the result in a task and cancel it while it waits.
  EXPECT_THROW(ctx.block_on(std::move(cancelled.result), std::chrono::milliseconds(100)), std::runtime_error);
  peer->read_text();
  peer->read_text();
  peer->send_text(data_answer(0, 1));
  peer->send_text(data_answer(1, 2));

  auto next = send(client);
  peer->read_text();
  peer->send_text(data_answer(2, 3));
  EXPECT_EQ(value_of(wait(next)), 3);
  EXPECT_TRUE(logs.lines(log::Level::warn).empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, ClientTest, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneThread") : std::string("TwoThreads");
                         });

}  // namespace
}  // namespace pelorin
