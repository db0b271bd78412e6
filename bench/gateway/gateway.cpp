// A fast gateway for benchmarking clients: accepts any number of WebSocket
// connections and answers every "graphql" request by its request_id with
// fixed, valid data for the three operations. It does as little as it can per
// message (a scan for the id and the operation, one prebuilt reply) so that
// what a benchmark measures is the client, not this process.
//
//   gateway [--host 127.0.0.1] [--port 0] [--threads 1] [--cpus 1,0] [--tls-cert PEM --tls-key PEM]
//           [--delay-ms N]
//
// With --delay-ms it answers each request N ms after it arrived, each on a
// timer of its own, so that requests on one connection are answered
// concurrently and in the order their timers end: a gateway whose work takes
// time, for clients that keep many requests outstanding on one connection.
// With --tls-cert and --tls-key it serves wss:// (TLS, through OpenSSL as
// the module's client uses it) instead of ws://.
// Prints "listening <host> <port>" on stdout once it accepts connections and
// runs until SIGINT or SIGTERM.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/src.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class Operation { SystemInfo, StartScript, StopScript, PlaySequence };

struct Request {
  std::uint64_t id;
  Operation operation;
};

// The tails of the fixed answers, one per operation; the head carries the id.
constexpr std::string_view reply_head = R"({"type":"graphql_response","request_id":)";
constexpr std::string_view tail_system_info =
    R"(,"data":{"data":{"system":{"serial":"PX-100-0001","version":"4.2.0","name":"bench"}}}})";
constexpr std::string_view tail_start_script =
    R"(,"data":{"data":{"manuallyTriggerScript":{"script":{"status":"RUNNING"}}}}})";
constexpr std::string_view tail_stop_script =
    R"(,"data":{"data":{"manuallyTriggerScript":{"script":{"status":"LOADED"}}}}})";
constexpr std::string_view tail_play_sequence = R"(,"data":{"data":{"playSequence":{"id":"42"}}}})";
constexpr std::string_view tail_unknown = R"(,"error":"unknown operation"})";

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
  return s;
}

// The text after `"key":` in a compact or loosely spaced object, or nothing.
std::optional<std::string_view> after_key(std::string_view text, std::string_view quoted_key) {
  auto at = text.find(quoted_key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = skip_blanks(text.substr(at + quoted_key.size()));
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  return skip_blanks(rest.substr(1));
}

Operation operation_of_document(std::string_view document, std::string_view whole) {
  if (document.find("BasicSystemInfo") != std::string_view::npos) return Operation::SystemInfo;
  if (document.find("PlaySequence") != std::string_view::npos) return Operation::PlaySequence;
  if (document.find("ManuallyTriggerScript") != std::string_view::npos)
    return whole.find("\"STOP\"") != std::string_view::npos ? Operation::StopScript : Operation::StartScript;
  return Operation::SystemInfo;  // never reached with the three documents
}

// The cheap path: every client sends the members as plain keys, so a scan
// finds them; the full parse below is there for anything unusual.
std::optional<Request> scan_request(std::string_view text) {
  auto id_text = after_key(text, "\"request_id\"");
  auto document = after_key(text, "\"document\"");
  if (!id_text || !document) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
  if (ec != std::errc{} || end == id_text->data()) return std::nullopt;
  return Request{id, operation_of_document(document->substr(0, 64), text)};
}

std::optional<Request> parse_request(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  auto const& object = value.get_object();
  auto const* id = object.if_contains("request_id");
  auto const* document = object.if_contains("document");
  if (!id || !document || !document->is_string()) return std::nullopt;
  auto number = id->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return Request{number, operation_of_document(document->get_string(), text)};
}

void build_reply(std::string& out, std::uint64_t id, std::optional<Operation> operation) {
  out.assign(reply_head);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  out.append(digits, end);
  if (!operation) {
    out.append(tail_unknown);
    return;
  }
  switch (*operation) {
    case Operation::SystemInfo: out.append(tail_system_info); break;
    case Operation::StartScript: out.append(tail_start_script); break;
    case Operation::StopScript: out.append(tail_stop_script); break;
    case Operation::PlaySequence: out.append(tail_play_sequence); break;
  }
}

// The request in a received message, or nothing when it is not one of this
// protocol.
std::optional<Request> request_in(std::string_view text) {
  auto request = scan_request(text);
  if (!request) request = parse_request(text);
  return request;
}

// Answers each request as soon as it is read, one after another.
template <class Stream>
asio::awaitable<void> answer_at_once(websocket::stream<Stream>& ws) {
  beast::flat_buffer incoming;
  std::string reply;
  reply.reserve(256);
  for (;;) {
    auto [read_error, size] = co_await ws.async_read(incoming, use_tuple);
    if (read_error) co_return;  // the client went away; nothing to tidy up
    std::string_view text(static_cast<char const*>(incoming.cdata().data()), size);
    auto request = request_in(text);
    if (!request) co_return;  // not a request of this protocol: drop the peer
    build_reply(reply, request->id, request->operation);
    incoming.consume(size);
    if (auto [write_error, n] = co_await ws.async_write(asio::buffer(reply), use_tuple); write_error) co_return;
  }
}

// One connection of the delayed mode. The reader, the timers and the writer
// share it, and whichever ends last frees it. All run on the connection's
// one-threaded io_context, so nothing here needs a lock; only one write may
// be outstanding on the stream, hence the queue.
template <class Stream>
struct DelayedSession {
  explicit DelayedSession(websocket::stream<Stream> stream) : ws(std::move(stream)) {}
  websocket::stream<Stream> ws;
  std::deque<std::string> replies;
  bool writing = false;
  bool gone = false;
};

template <class Stream>
asio::awaitable<void> write_queued(std::shared_ptr<DelayedSession<Stream>> session) {
  session->writing = true;
  while (!session->gone && !session->replies.empty()) {
    auto [error, n] = co_await session->ws.async_write(asio::buffer(session->replies.front()), use_tuple);
    session->replies.pop_front();
    if (error) session->gone = true;
  }
  session->writing = false;
}

template <class Stream>
asio::awaitable<void> answer_later(std::shared_ptr<DelayedSession<Stream>> session, std::string reply,
                                   std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_tuple);
  if (session->gone) co_return;
  session->replies.push_back(std::move(reply));
  if (!session->writing) co_await write_queued(std::move(session));
}

// Answers each request `delay` after it was read, whatever else is pending.
template <class Stream>
asio::awaitable<void> answer_after(websocket::stream<Stream>& ws, std::chrono::milliseconds delay) {
  auto session = std::make_shared<DelayedSession<Stream>>(std::move(ws));
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer incoming;
  for (;;) {
    auto [read_error, size] = co_await session->ws.async_read(incoming, use_tuple);
    if (read_error) break;
    std::string_view text(static_cast<char const*>(incoming.cdata().data()), size);
    auto request = request_in(text);
    if (!request) break;  // not a request of this protocol: drop the peer
    std::string reply;
    build_reply(reply, request->id, request->operation);
    incoming.consume(size);
    asio::co_spawn(executor, answer_later(session, std::move(reply), delay), asio::detached);
  }
  // Timers still running find the connection gone and drop their answers.
  session->gone = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(session->ws).close(ignored);
}

// The answering loop, over plain TCP or TLS alike.
template <class Stream>
asio::awaitable<void> serve(websocket::stream<Stream> ws, std::chrono::milliseconds delay) {
  ws.auto_fragment(false);
  ws.read_message_max(1 << 20);
  if (auto [ec] = co_await ws.async_accept(use_tuple); ec) co_return;
  ws.text(true);
  if (delay.count() > 0) co_await answer_after(ws, delay);
  else co_await answer_at_once(ws);
}

asio::awaitable<void> serve_plain(tcp::socket socket, std::chrono::milliseconds delay) {
  socket.set_option(tcp::no_delay(true));
  co_await serve(websocket::stream<tcp::socket>(std::move(socket)), delay);
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, std::chrono::milliseconds delay) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  if (auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple); ec) co_return;
  co_await serve(std::move(ws), delay);
}

// Accepts on the first context and hands each connection to the next context
// in turn, so every thread runs its share of sessions without locks.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  asio::ssl::context* tls, std::chrono::milliseconds delay) {
  std::size_t next = 0;
  for (;;) {
    auto& target = *contexts[next];
    next = (next + 1) % contexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment
    if (tls) asio::co_spawn(target, serve_tls(std::move(socket), *tls, delay), asio::detached);
    else asio::co_spawn(target, serve_plain(std::move(socket), delay), asio::detached);
  }
}

void pin_current_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
    std::fprintf(stderr, "gateway: could not pin a thread to CPU %d\n", cpu);
}

[[noreturn]] void usage(char const* self) {
  std::fprintf(stderr,
               "usage: %s [--host ADDR] [--port N (0 = any free)] [--threads N] [--cpus LIST]"
               " [--tls-cert PEM --tls-key PEM] [--delay-ms N]\n",
               self);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  int threads = 1;
  std::vector<int> cpus;
  std::string tls_cert, tls_key;
  std::chrono::milliseconds delay{0};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    char const* value = argv[++i];
    if (arg == "--host") host = value;
    else if (arg == "--port") port = static_cast<unsigned short>(std::atoi(value));
    else if (arg == "--threads") threads = std::max(1, std::atoi(value));
    else if (arg == "--tls-cert") tls_cert = value;
    else if (arg == "--tls-key") tls_key = value;
    else if (arg == "--delay-ms") delay = std::chrono::milliseconds(std::max(0, std::atoi(value)));
    else if (arg == "--cpus") {
      for (char const* p = value; *p;) {
        cpus.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else usage(argv[0]);
  }

  if (tls_cert.empty() != tls_key.empty()) usage(argv[0]);
  std::unique_ptr<asio::ssl::context> tls;
  if (!tls_cert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(tls_cert);
    tls->use_private_key_file(tls_key, asio::ssl::context::pem);
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));

  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  tcp::acceptor acceptor(*contexts[0]);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  asio::signal_set signals(*contexts[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& context : contexts) context->stop();
  });
  asio::co_spawn(*contexts[0], accept_loop(acceptor, contexts, tls.get(), delay), asio::detached);

  std::printf("listening %s %u threads=%d tls=%s delay_ms=%d cpus=", host.c_str(), acceptor.local_endpoint().port(),
              threads, tls ? "yes" : "no", static_cast<int>(delay.count()));
  if (cpus.empty()) std::printf("any");
  for (std::size_t i = 0; i < cpus.size(); ++i) std::printf(i ? ",%d" : "%d", cpus[i]);
  std::printf("\n");
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      if (!cpus.empty()) pin_current_thread(cpus[i % cpus.size()]);
      auto guard = asio::make_work_guard(*contexts[i]);
      contexts[i]->run();
    });
  }
  for (auto& worker : workers) worker.join();
  return 0;
}
