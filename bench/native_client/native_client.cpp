// Client D: the same exchange as the Python clients (send one request, wait
// for the answer with its id, decode it into a record), written in C++ on one
// thread with no Python at all. It is the floor that this machine allows.
//
//   native_client --url ws://127.0.0.1:PORT --scenario NAME [options]
//   native_client --url wss://127.0.0.1:PORT --ca-file CA.pem --scenario NAME [options]
//
// Over wss:// it verifies the gateway's certificate and address against the
// CA file, as the module does.
// Scenarios: check, latency, throughput, connect, memory. Each prints one JSON
// object on stdout; bench/run.py runs them and builds the table.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/json/src.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The gateway in this document picks its canned answer by finding the operation name within the
// first 64 characters of the document text, so each name has to stay near the start of its
// document.
constexpr std::string_view system_info_document =
    "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";
// Starting and stopping a script share this document; the gateway tells them apart by searching
// the whole message for the quoted "STOP" string, which here comes only from the action value in
// the variables.
constexpr std::string_view trigger_script_document =
    "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n    manuallyTriggerScript(input: $input) {\n"
    "        script {\n            status\n        }\n    }\n}\n";
constexpr std::string_view play_sequence_document =
    "mutation PlaySequence($input: PlaySequenceInput!) {\n    playSequence(input: $input) {\n        id\n    }\n}\n";

// Settings for one run. The defaults hold until a flag replaces them, and each scenario reads only
// its own fields.
struct Options {
  std::string host = "127.0.0.1";
  // Kept as text because it goes both to the resolver and into the Host header of the WebSocket
  // handshake.
  std::string port;
  // The path part of the URL, or "/" when the URL has none.
  std::string target = "/";
  std::string token = "bench-token";
  std::string scenario;
  // Calls measured by the latency scenario, which also stops once time_limit seconds have passed.
  int calls = 20000;
  int warmup_calls = 1000;
  // One throughput point is measured for each count, in this order, each with fresh connections.
  std::vector<int> connection_counts{1, 8, 64, 256};
  double warmup_seconds = 0.3;
  double measure_seconds = 1.5;
  int sequential_connects = 1000;
  int concurrent_connects = 100;
  int concurrent_batches = 5;
  int idle_connections = 1000;
  double time_limit = 30.0;
  // Zero means the gateway is not measured, and gateway_cpu is then reported as -1.
  int gateway_pid = 0;
  bool tls = false;  // wss://
  std::string ca_file;
  std::shared_ptr<asio::ssl::context> tls_context;  // made once, from ca_file
};

// The decoded system query; name stays empty when the answer lacks it or sends null.
struct SystemInfo {
  std::string serial;
  std::string version;
  std::optional<std::string> name;
};

// Wall time on the steady clock, so clock adjustments do not disturb measurements.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU time of this process, summed from getrusage at microsecond resolution.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto to_s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return to_s(usage.ru_utime) + to_s(usage.ru_stime);
}

// Voluntary and involuntary context switches of the process so far (one
// thread here, but getrusage would count every thread, ended ones too).
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The second field of statm is resident pages, scaled to KiB: with 4096-byte pages, 1000 resident
// pages give 4000 KiB. If the file cannot be read, both fields stay 0.
long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU seconds that another process (the gateway) has used so far, or -1.
double process_cpu_seconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may itself hold spaces or a ')', so the fields are taken after
  // the last ')'. Skipping ") " starts the stream at field 3, the process state.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields are counted from 3; utime is field 14 and stime field 15, both in clock ticks. For
  // example, 200 plus 50 ticks at 100 ticks per second give 2.5 seconds. An unreadable stat file
  // leaves the text empty, and the rfind above then returns -1.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// One WebSocket to the gateway, plain or TLS, held in a variant that each call reaches through
// std::visit. Only one request may be in flight per connection, because execute reuses the
// outgoing text, the read buffer and the parser for every exchange.
class Connection {
 public:
  Connection(tcp::socket socket, std::string const& token) : ws_(std::in_place_type<PlainWs>, std::move(socket)), token_(token) {}
  Connection(tcp::socket socket, asio::ssl::context& tls, std::string const& token)
      : ws_(std::in_place_type<TlsWs>, std::move(socket), tls), token_(token) {}

  // Opens the TCP connection, then the TLS handshake when asked, then the WebSocket handshake. Any
  // failure throws out of the coroutine, because use_awaitable raises errors as exceptions.
  static awaitable<std::unique_ptr<Connection>> open(Options const& options, tcp::endpoint endpoint) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(endpoint, use_awaitable);
    // Turns off Nagle's algorithm so each small request frame is sent at once instead of waiting
    // to be batched.
    socket.set_option(tcp::no_delay(true));
    std::unique_ptr<Connection> connection;
    if (options.tls) {
      connection = std::make_unique<Connection>(std::move(socket), *options.tls_context, options.token);
      auto& tls = std::get<TlsWs>(connection->ws_).next_layer();
      // The certificate must be for the URL's address (or name), as the module checks it.
      boost::system::error_code not_an_address;
      // The parse is used only to tell an IP literal from a host name; the parsed address itself
      // is thrown away.
      asio::ip::make_address(options.host, not_an_address);
      if (not_an_address) {
        // For a name, OpenSSL sends it as SNI and checks it against the certificate; for an IP
        // literal, the certificate must list that address. Both checks take effect only because
        // parse_options sets verify_peer.
        SSL_set_tlsext_host_name(tls.native_handle(), options.host.c_str());
        SSL_set1_host(tls.native_handle(), options.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), options.host.c_str());
      }
      co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);
    } else {
      connection = std::make_unique<Connection>(std::move(socket), options.token);
    }
    const std::string host = options.host + ":" + options.port;  // outlives the handshake
    co_await std::visit(
        [&](auto& ws) {
          // Accepts incoming messages up to 64 MiB.
          ws.read_message_max(64u << 20);
          ws.text(true);
          return ws.async_handshake(host, options.target, use_awaitable);
        },
        connection->ws_);
    co_return connection;
  }

  // Each at() and as_string() throws when the answer lacks a member or has the wrong type, so a
  // malformed reply ends the scenario with an error.
  awaitable<SystemInfo> query_system_info() {
    auto data = co_await execute(system_info_document, json::object{});
    auto const& system = data.at("system").as_object();
    SystemInfo info{std::string(system.at("serial").as_string()), std::string(system.at("version").as_string()), {}};
    if (auto const* name = system.if_contains("name"); name && !name->is_null())
      info.name = std::string(name->as_string());
    co_return info;
  }

  // Sends the action and path as the input variable and returns the script status. The gateway
  // answers START with "RUNNING" and STOP with "LOADED".
  awaitable<std::string> trigger_script(std::string_view action, std::string_view path) {
    json::object variables;
    variables["input"] = json::object{{"action", action}, {"path", path}};
    auto data = co_await execute(trigger_script_document, std::move(variables));
    auto const& script = data.at("manuallyTriggerScript").as_object().at("script").as_object();
    co_return std::string(script.at("status").as_string());
  }

  // Returns the id of the started sequence as text.
  awaitable<std::string> play_sequence(std::string_view project_path) {
    json::object variables;
    variables["input"] = json::object{{"projectPath", project_path}};
    auto data = co_await execute(play_sequence_document, std::move(variables));
    co_return std::string(data.at("playSequence").as_object().at("id").as_string());
  }

 private:
  // One request on the wire, then the answer that carries its id.
  awaitable<json::object> execute(std::string_view document, json::object variables) {
    // Ids are counted per connection, starting at 0.
    auto id = next_id_++;
    json::object message;
    // Room for exactly the five members added below.
    message.reserve(5);
    message.emplace("type", "graphql");
    message.emplace("auth_token", token_);
    message.emplace("request_id", id);
    message.emplace("document", document);
    message.emplace("variable_values", std::move(variables));
    // Kept in a member because the write's buffer points into this string until the write
    // completes.
    outgoing_ = json::serialize(message);
    co_await std::visit([&](auto& ws) { return ws.async_write(asio::buffer(outgoing_), use_awaitable); }, ws_);

    // Reads until the answer with this request's id arrives; answers carrying other ids are
    // skipped.
    for (;;) {
      // Cleared before each read so that the buffer holds exactly one message.
      incoming_.clear();
      co_await std::visit([&](auto& ws) { return ws.async_read(incoming_, use_awaitable); }, ws_);
      // The parser is reused across messages so that it keeps its memory. Malformed JSON throws
      // here or at release.
      parser_.reset();
      parser_.write(static_cast<char const*>(incoming_.cdata().data()), incoming_.size());
      auto answer = parser_.release();
      auto const& object = answer.as_object();
      // Any other message type aborts the exchange instead of being skipped.
      if (object.at("type").as_string() != "graphql_response") throw std::runtime_error("unexpected message");
      if (object.at("request_id").to_number<std::uint64_t>() != id) continue;  // an answer for nobody
      // A top-level error, such as the gateway's "unknown operation", becomes an exception
      // carrying its text.
      if (auto const* error = object.if_contains("error"); error && !error->is_null())
        throw std::runtime_error(std::string(error->as_string()));
      // There are two levels of data: the outer member is the GraphQL response, which holds the
      // result in its own data alongside an optional errors member.
      auto const& response = object.at("data").as_object();
      if (auto const* errors = response.if_contains("errors"); errors && !errors->is_null())
        throw std::runtime_error(json::serialize(*errors));
      co_return response.at("data").as_object();
    }
  }

  std::variant<PlainWs, TlsWs> ws_;
  std::string token_;
  std::uint64_t next_id_ = 0;
  std::string outgoing_;
  beast::flat_buffer incoming_;
  json::parser parser_;
};

// Converts fractional seconds to a clock duration. Other code uses it to poll a counter without
// blocking the single thread.
awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(use_awaitable);
}

// Opens `count` connections, at most `batch` handshakes at a time.
awaitable<std::vector<std::unique_ptr<Connection>>> open_many(Options const& options, tcp::endpoint endpoint,
                                                              int count, int batch) {
  auto executor = co_await asio::this_coro::executor;
  // Sized up front so that each completion handler fills its own slot by index, whatever order the
  // opens finish in.
  std::vector<std::unique_ptr<Connection>> connections(count);
  int pending = 0;
  std::exception_ptr failure;
  // With count 250 and batch 100, the batches open 100, 100 and then 50 connections.
  for (int first = 0; first < count; first += batch) {
    int last = std::min(count, first + batch);
    // Each completion handler lowers this count; all of them run on the same single-threaded
    // executor, so no lock is needed.
    pending = last - first;
    for (int i = first; i < last; ++i) {
      asio::co_spawn(executor, Connection::open(options, endpoint),
                     [&, i](std::exception_ptr error, std::unique_ptr<Connection> connection) {
                       // The last failure in a batch is kept, and the loop still waits for every
                       // open in that batch to finish.
                       if (error) failure = error;
                       connections[i] = std::move(connection);
                       --pending;
                     });
    }
    while (pending > 0) co_await sleep_for(0.0005);
    // Rethrown only after all handlers of the batch have run, since they capture these locals by
    // reference.
    if (failure) std::rethrow_exception(failure);
  }
  co_return connections;
}

// Sorts a copy and takes the element at floor(p times n), capped at the last one. With 1000
// samples, p 0.5 picks index 500 and p 0.99 picks index 990.
double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * double(sorted.size())));
  return sorted[index];
}

std::string number(double value) {
  char text[64];
  // Six significant digits, so 12345.678 prints as 12345.7.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Runs every operation once on one connection and returns their decoded fields as JSON members
// without braces; run adds the enclosing object. A missing name is written as an empty string.
awaitable<std::string> check(Options const& options, tcp::endpoint endpoint) {
  auto connection = co_await Connection::open(options, endpoint);
  auto info = co_await connection->query_system_info();
  auto started = co_await connection->trigger_script("START", "scripts/bench");
  auto stopped = co_await connection->trigger_script("STOP", "scripts/bench");
  auto sequence = co_await connection->play_sequence("projects/bench");
  co_return R"("serial":")" + info.serial + R"(","name":")" + info.name.value_or("") + R"(","version":")" +
      info.version + R"(","started":")" + started + R"(","stopped":")" + stopped + R"(","sequence":")" + sequence +
      "\"";
}

awaitable<std::string> latency(Options const& options, tcp::endpoint endpoint) {
  auto connection = co_await Connection::open(options, endpoint);
  // Warmup calls are not sampled, so connection setup and first-use costs stay out of the numbers.
  for (int i = 0; i < options.warmup_calls; ++i) co_await connection->query_system_info();
  std::vector<double> samples;
  samples.reserve(options.calls);
  auto cpu_before = cpu_seconds();
  auto started = Clock::now();
  while (int(samples.size()) < options.calls && seconds_since(started) < options.time_limit) {
    auto t0 = Clock::now();
    co_await connection->query_system_info();
    // Each sample is one full round trip in microseconds.
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  auto cpu = cpu_seconds() - cpu_before;
  double mean = 0;
  for (double s : samples) mean += s;
  mean /= double(samples.size());
  // CPU per call scaled to 10000 calls: 0.5 CPU seconds over 20000 calls gives 0.25.
  co_return R"("calls":)" + std::to_string(samples.size()) + R"(,"p50_us":)" + number(percentile(samples, 0.5)) +
      R"(,"p99_us":)" + number(percentile(samples, 0.99)) + R"(,"mean_us":)" + number(mean) +
      R"(,"cpu_s_per_10k":)" + number(cpu / double(samples.size()) * 10000);
}

// Starts one looping coroutine per connection. All of them add to the shared ops counter on the
// single thread, and only the ops, CPU time and context switches inside the measured window are
// reported.
awaitable<std::string> throughput_point(Options const& options, tcp::endpoint endpoint, int count) {
  auto executor = co_await asio::this_coro::executor;
  auto connections = co_await open_many(options, endpoint, count, 100);
  long long ops = 0;
  int running = 0;
  bool stop = false;
  std::exception_ptr failure;
  for (auto& connection : connections) {
    ++running;
    asio::co_spawn(
        executor,
        [&, c = connection.get()]() -> awaitable<void> {
          while (!stop) {
            co_await c->query_system_info();
            ++ops;
          }
        },
        [&](std::exception_ptr error) {
          if (error) failure = error;
          --running;
        });
  }
  // The warmup window lets every loop reach a steady state before the counters are sampled.
  co_await sleep_for(options.warmup_seconds);
  auto ops_before = ops;
  auto cpu_before = cpu_seconds();
  auto switches_before = context_switches();
  auto gateway_before = process_cpu_seconds(options.gateway_pid);
  auto started = Clock::now();
  co_await sleep_for(options.measure_seconds);
  auto elapsed = seconds_since(started);
  auto done = ops - ops_before;
  auto cpu = cpu_seconds() - cpu_before;
  auto switches = context_switches() - switches_before;
  auto gateway = process_cpu_seconds(options.gateway_pid) - gateway_before;
  // A loop sees stop only after its current query returns, so the function waits for running to
  // reach zero; the loops capture these locals by reference.
  stop = true;
  while (running > 0) co_await sleep_for(0.001);
  if (failure) std::rethrow_exception(failure);
  // Dividing by at least 1 keeps the per-call figures finite when no call finished in the window.
  co_return R"({"connections":)" + std::to_string(count) + R"(,"ops":)" + std::to_string(done) + R"(,"seconds":)" +
      number(elapsed) + R"(,"ops_per_s":)" + number(double(done) / elapsed) + R"(,"cpu_s_per_10k":)" +
      number(cpu / double(std::max<long long>(done, 1)) * 10000) + R"(,"loop_cpu_s_per_10k":)" +
      number(cpu / double(std::max<long long>(done, 1)) * 10000) + R"(,"client_cpu":)" + number(cpu / elapsed) +
      R"(,"context_switches":)" + std::to_string(switches) + R"(,"context_switches_per_call":)" +
      number(double(switches) / double(std::max<long long>(done, 1))) + R"(,"gateway_cpu":)" +
      number(options.gateway_pid > 0 ? gateway / elapsed : -1) + "}";
}

// Points run one after another, and each point's connections close when its vector is destroyed,
// before the next point opens its own.
awaitable<std::string> throughput(Options const& options, tcp::endpoint endpoint) {
  std::string points;
  for (int count : options.connection_counts) {
    if (!points.empty()) points += ",";
    points += co_await throughput_point(options, endpoint, count);
  }
  co_return R"("points":[)" + points + "]";
}

// The sequential part times one connection at a time, including TCP connect, any TLS handshake and
// the WebSocket handshake; each connection closes at the end of its iteration.
awaitable<std::string> connect(Options const& options, tcp::endpoint endpoint) {
  std::vector<double> samples;
  auto started = Clock::now();
  while (int(samples.size()) < options.sequential_connects && seconds_since(started) < options.time_limit) {
    auto t0 = Clock::now();
    auto connection = co_await Connection::open(options, endpoint);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double total = 0;
  for (double s : samples) total += s;

  std::vector<double> batches;
  for (int b = 0; b < options.concurrent_batches; ++b) {
    auto t0 = Clock::now();
    // The whole batch opens at once because the batch size equals the count. The per-connection
    // cost is the batch's wall time divided by the count: 100 connects in 50 ms give 500 µs.
    auto connections = co_await open_many(options, endpoint, options.concurrent_connects, options.concurrent_connects);
    batches.push_back(seconds_since(t0) * 1e6 / options.concurrent_connects);
  }
  co_return R"("sequential":{"count":)" + std::to_string(samples.size()) + R"(,"us_per_connect":)" +
      number(total / double(samples.size())) + R"(,"p50_us":)" + number(percentile(samples, 0.5)) +
      R"(},"concurrent":{"count":)" + std::to_string(options.concurrent_connects) + R"(,"batches":)" +
      std::to_string(batches.size()) + R"(,"us_per_connect":)" + number(percentile(batches, 0.5)) + "}";
}

awaitable<std::string> memory(Options const& options, tcp::endpoint endpoint) {
  {
    // A first connection is opened, used once and closed before the baseline, so that one-time
    // allocations are not charged to the idle connections.
    auto warm = co_await Connection::open(options, endpoint);
    co_await warm->query_system_info();
  }
  auto before = rss_kib();
  auto connections = co_await open_many(options, endpoint, options.idle_connections, 100);
  // One query on each connection makes it allocate its read and parse buffers before resident
  // memory is sampled again.
  for (auto& connection : connections) co_await connection->query_system_info();
  co_await sleep_for(0.2);
  auto after = rss_kib();
  // Growth per connection: 50000 KiB over 1000 connections reports 50.
  co_return R"("connections":)" + std::to_string(connections.size()) + R"(,"rss_before_kib":)" +
      std::to_string(before) + R"(,"rss_after_kib":)" + std::to_string(after) + R"(,"kib_per_connection":)" +
      number(double(after - before) / double(connections.size()));
}

// Resolves the URL host and uses only the first endpoint returned. The chosen scenario returns a
// fragment, which is then wrapped into one object tagged with client and scenario.
awaitable<void> run(Options const& options, std::string& result) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(options.host, options.port, use_awaitable);
  auto endpoint = endpoints.begin()->endpoint();
  std::string body;
  if (options.scenario == "check") body = co_await check(options, endpoint);
  else if (options.scenario == "latency") body = co_await latency(options, endpoint);
  else if (options.scenario == "throughput") body = co_await throughput(options, endpoint);
  else if (options.scenario == "connect") body = co_await connect(options, endpoint);
  else if (options.scenario == "memory") body = co_await memory(options, endpoint);
  else throw std::invalid_argument("unknown scenario " + options.scenario);
  result = R"({"client":"D","loop":"native","scenario":")" + options.scenario + "\"," + body + "}";
}

[[noreturn]] void usage(char const* self) {
  std::fprintf(stderr,
               "usage: %s --url ws[s]://HOST:PORT[/PATH] --scenario check|latency|throughput|connect|memory\n"
               "          [--ca-file PEM (wss://)]\n"
               "          [--calls N] [--warmup-calls N] [--connections 1,8,64,256] [--seconds S] [--warmup S]\n"
               "          [--sequential-connects N] [--concurrent-connects N] [--concurrent-batches N]\n"
               "          [--idle-connections N] [--time-limit S]\n"
               "          [--gateway-pid PID] [--token TEXT]\n",
               self);
  std::exit(2);
}

// Every flag takes a value, so a flag in the last position leads to usage.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    std::string value = argv[++i];
    if (arg == "--url") {
      options.tls = value.rfind("wss://", 0) == 0;
      std::string_view scheme = options.tls ? "wss://" : "ws://";
      if (value.rfind(scheme, 0) != 0) usage(argv[0]);
      auto rest = value.substr(scheme.size());
      auto slash = rest.find('/');
      if (slash != std::string::npos) {
        options.target = rest.substr(slash);
        rest = rest.substr(0, slash);
      }
      auto colon = rest.rfind(':');
      if (colon == std::string::npos) usage(argv[0]);
      options.host = rest.substr(0, colon);
      options.port = rest.substr(colon + 1);
    } else if (arg == "--scenario") options.scenario = value;
    else if (arg == "--calls") options.calls = std::stoi(value);
    else if (arg == "--warmup-calls") options.warmup_calls = std::stoi(value);
    else if (arg == "--concurrent-batches") options.concurrent_batches = std::stoi(value);
    else if (arg == "--time-limit") options.time_limit = std::stod(value);
    else if (arg == "--seconds") options.measure_seconds = std::stod(value);
    else if (arg == "--warmup") options.warmup_seconds = std::stod(value);
    else if (arg == "--sequential-connects") options.sequential_connects = std::stoi(value);
    else if (arg == "--concurrent-connects") options.concurrent_connects = std::stoi(value);
    else if (arg == "--idle-connections") options.idle_connections = std::stoi(value);
    else if (arg == "--gateway-pid") options.gateway_pid = std::stoi(value);
    else if (arg == "--token") options.token = value;
    else if (arg == "--ca-file") options.ca_file = value;
    else if (arg == "--connections") {
      // The given list replaces the defaults, so "1,8" measures only those two counts.
      options.connection_counts.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) options.connection_counts.push_back(std::stoi(item));
    } else usage(argv[0]);
  }
  if (options.port.empty() || options.scenario.empty() || (options.tls && options.ca_file.empty())) usage(argv[0]);
  if (options.tls) {
    options.tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Refuses protocol versions older than TLS 1.2 and verifies the server against the CA file
    // alone.
    SSL_CTX_set_min_proto_version(options.tls_context->native_handle(), TLS1_2_VERSION);
    options.tls_context->load_verify_file(options.ca_file);
    options.tls_context->set_verify_mode(asio::ssl::verify_peer);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  // Everything runs on this one thread; the hint of 1 tells the context it will be run from a
  // single thread.
  asio::io_context context(1);
  std::string result;
  std::exception_ptr failure;
  // The completion handler only records the exception; it is reported after run() returns.
  asio::co_spawn(context, run(options, result), [&](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (std::exception const& error) {
      std::fprintf(stderr, "native_client: %s\n", error.what());
    }
    return 1;
  }
  // The result is printed only on success, while failures go to stderr with exit status 1.
  std::printf("%s\n", result.c_str());
  return 0;
}
