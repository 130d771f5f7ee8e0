// The MCP stdio client: server checks, start and handshake, one request at a time per server,
// line frames in both directions and the relay of a server's questions to the user.
#include "adapters/mcp/stdio_mcp_client.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "adapters/detail/posix_file.hpp"
#include "adapters/mcp/jsonrpc_frame.hpp"
#include "adapters/mcp/stdio_child.hpp"
#include "kernel/async/semaphore.hpp"
#include "kernel/model/value_text.hpp"

namespace mirvak::adapters::mcp {

namespace asio = boost::asio;
using kernel::error::Error;
using kernel::ports::McpResult;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxServers = 32;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 8192;
constexpr std::size_t kMaxToolArgumentsBytes = 65536;
constexpr std::size_t kReadChunk = 8192;
constexpr int kClientErrorCode = -32000;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Check = std::expected<void, Error>;

std::unexpected<Error> tool_failure(std::string_view text) { return std::unexpected(Error::tool(text)); }
std::unexpected<Error> config_failure(std::string_view text) { return std::unexpected(Error::config(text)); }

// The canonical form of `path`, which must then be a file (or a folder).
std::expected<std::string, Error> canonical_path(const std::string& path, std::string_view label, bool want_directory) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return config_failure("canonicalize " + std::string(label) + ": " + ec.message());
  const bool fits =
      want_directory ? std::filesystem::is_directory(canonical, ec) : std::filesystem::is_regular_file(canonical, ec);
  if (!fits) {
    return config_failure(std::string(label) + (want_directory ? " must be a directory" : " must be a file"));
  }
  return canonical.string();
}

Check check_server(StdioMcpServerConfig& server) {
  if (!kernel::ports::is_mcp_identity(server.id)) return config_failure("MCP server identity is invalid");
  if (server.args.size() > kMaxArgs) return config_failure("MCP server arguments are invalid");
  for (const auto& arg : server.args) {
    if (arg.size() > kMaxArgBytes || arg.find('\0') != std::string::npos) {
      return config_failure("MCP server arguments are invalid");
    }
  }
  // Checked before the file system is asked anything.
  if (!std::filesystem::path(server.executable).is_absolute()) {
    return config_failure("MCP executable must be an absolute path");
  }
  auto executable = canonical_path(server.executable, "MCP executable", false);
  if (!executable) return std::unexpected(executable.error());
  auto workspace = canonical_path(server.workspace, "MCP workspace", true);
  if (!workspace) return std::unexpected(workspace.error());
  server.executable = std::move(*executable);
  server.workspace = std::move(*workspace);
  return {};
}

}  // namespace

// A started server: the child, the bytes of its output read past the last line, and the next
// request id.
struct McpConnection {
  explicit McpConnection(StdioChild c) : child(std::move(c)) {}
  StdioChild child;
  std::string pending;
  std::uint64_t next_id = 1;
};

struct ServerSlot {
  explicit ServerSlot(StdioMcpServerConfig c) : config(std::move(c)) {}
  const StdioMcpServerConfig config;
  kernel::async::Semaphore lock{1};
  std::unique_ptr<McpConnection> connection;  // guarded by `lock`
};

namespace {

// The connection's streams as I/O objects of the current request's executor. They hand the
// descriptors back (without closing them) when the request ends, so the next request may run on
// another executor.
class RequestStreams {
 public:
  RequestStreams(const asio::any_io_executor& executor, McpConnection& connection)
      : connection_(connection), input_(executor), output_(executor) {
    boost::system::error_code ignored;
    input_.assign(asio::local::stream_protocol(), connection.child.stdin_fd(), ignored);
    output_.assign(connection.child.stdout_fd(), ignored);
  }
  ~RequestStreams() {
    boost::system::error_code ignored;
    if (input_.is_open()) (void)input_.release(ignored);
    if (output_.is_open()) (void)output_.release();
  }
  RequestStreams(const RequestStreams&) = delete;
  RequestStreams& operator=(const RequestStreams&) = delete;

  McpConnection& connection() { return connection_; }
  asio::local::stream_protocol::socket& input() { return input_; }
  asio::posix::stream_descriptor& output() { return output_; }

 private:
  McpConnection& connection_;
  asio::local::stream_protocol::socket input_;
  asio::posix::stream_descriptor output_;
};

// An abandoned request ends with the cancellation as it came, not as a tool error; the request
// drops the server on its way out (request_on).
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The streams belong to the caller's frame, which awaits each read and write at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Check> write_frame(RequestStreams& streams, Json value) {
  auto text = kernel::model::value_tree_text(value);
  if (!text) co_return std::unexpected(text.error());
  if (text->size() > kMaxFrameBytes) co_return tool_failure("MCP outbound frame is too large");
  text->push_back('\n');
  auto [ec, written] = co_await asio::async_write(streams.input(), asio::buffer(*text), kTuple);
  (void)written;
  rethrow_if_aborted(ec);
  if (ec) co_return tool_failure("write MCP frame: " + ec.message());
  // The socket keeps no buffer of its own: nothing is left to flush.
  co_return Check{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): as write_frame
asio::awaitable<std::expected<std::string, Error>> read_line(RequestStreams& streams) {
  std::string& pending = streams.connection().pending;
  char chunk[kReadChunk];
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      co_return checked_line(std::move(line));
    }
    // Too long already, whatever follows (one byte more for a "\r" before the line end).
    if (pending.size() > kMaxFrameBytes + 1) {
      pending.clear();
      co_return tool_failure("MCP inbound frame size is invalid");
    }
    auto [ec, n] = co_await streams.output().async_read_some(asio::buffer(chunk), kTuple);
    pending.append(chunk, n);
    if (!ec) continue;
    rethrow_if_aborted(ec);
    if (ec != asio::error::eof) co_return tool_failure("read MCP frame: " + ec.message());
    if (pending.empty()) co_return tool_failure("MCP server closed stdout");
    // A last line without its line end.
    co_return checked_line(std::exchange(pending, std::string()));
  }
}

using ElicitationAnswer = std::expected<kernel::ports::McpElicitationResponse, Error>;

// What the user (or the refusal) answers to a question the server asked.
asio::awaitable<ElicitationAnswer> decide_server_request(
    Json frame, StdioMcpServerConfig server, std::string session_id,
    std::shared_ptr<kernel::ports::HumanInteractionPort> interaction) {
  const Json& method = frame.at("method");
  if (!method.is_string() || method != "elicitation/create") {
    co_return tool_failure("MCP server requested an unsupported client method");
  }
  if (!server.allow_mobile_elicitation) {
    co_return tool_failure("MCP server is not selected for mobile elicitation");
  }
  auto request = elicitation_request(frame, server.id);
  if (!request) co_return std::unexpected(request.error());
  auto asked = interaction->request_mcp_elicitation(session_id, std::move(*request));
  auto answer = co_await std::move(asked);
  co_return answer;
}

Json answer_frame(const Json& request_id, const ElicitationAnswer& answer) {
  if (!answer) {
    Json error = {{"code", kClientErrorCode}, {"message", coarse_error(Json(answer.error().to_string()))}};
    return {{"error", std::move(error)}, {"id", request_id}, {"jsonrpc", "2.0"}};
  }
  Json result;
  if (const auto* accept = std::get_if<kernel::ports::McpElicitationAccept>(&*answer)) {
    result = {{"action", "accept"}, {"content", accept->content}};
  } else if (std::holds_alternative<kernel::ports::McpElicitationDecline>(*answer)) {
    result = {{"action", "decline"}};
  } else {
    result = {{"action", "cancel"}};
  }
  return {{"id", request_id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// One method call: the request frame, then frames until the response, answering the server's
// own requests on the way.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): as write_frame
asio::awaitable<McpResult> call_method(RequestStreams& streams, StdioMcpServerConfig server, std::string session_id,
                                       std::shared_ptr<kernel::ports::HumanInteractionPort> interaction,
                                       std::string method, Json params) {
  McpConnection& connection = streams.connection();
  auto exited = connection.child.exited();
  if (!exited) co_return tool_failure("inspect MCP server: " + detail::os_text(exited.error()));
  if (*exited) co_return tool_failure("MCP server exited");

  const std::uint64_t id = connection.next_id;
  if (connection.next_id != std::numeric_limits<std::uint64_t>::max()) ++connection.next_id;
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  auto sent = co_await write_frame(streams, std::move(request));
  if (!sent) co_return std::unexpected(sent.error());

  for (;;) {
    auto line = co_await read_line(streams);
    if (!line) co_return std::unexpected(line.error());
    auto frame = read_inbound_frame(*line, id);
    if (!frame) co_return std::unexpected(frame.error());
    if (frame->kind == InboundFrame::Kind::response) co_return std::move(frame->value);
    if (frame->kind == InboundFrame::Kind::notification) continue;
    auto deciding = decide_server_request(frame->value, server, session_id, interaction);
    ElicitationAnswer answer = co_await std::move(deciding);
    Json reply = answer_frame(frame->value.at("id"), answer);
    auto answered = co_await write_frame(streams, std::move(reply));
    if (!answered) co_return std::unexpected(answered.error());
  }
}

Json initialize_params() {
  return {{"protocolVersion", "2025-06-18"},
          {"capabilities", {{"elicitation", {{"form", Json::object()}}}}},
          {"clientInfo", {{"name", "mirvak-agent"}, {"version", "0.3.1"}}}};
}

// Starts the server and greets it. A failure drops (and so kills) the new child.
asio::awaitable<std::expected<std::unique_ptr<McpConnection>, Error>> start_server(
    asio::any_io_executor executor, StdioMcpServerConfig server, std::string session_id,
    std::shared_ptr<kernel::ports::HumanInteractionPort> interaction) {
  auto child = StdioChild::spawn(server.executable, server.args, server.workspace);
  // A server that could not be started ran nothing: the call is refused, not of unknown effect.
  if (!child)
    co_return std::unexpected(Error::tool_not_executed("start MCP server: " + detail::os_text(child.error())));
  if (child->stdin_fd() < 0) co_return tool_failure("MCP server stdin is unavailable");
  if (child->stdout_fd() < 0) co_return tool_failure("MCP server stdout is unavailable");
  auto connection = std::make_unique<McpConnection>(std::move(*child));
  {
    RequestStreams streams(executor, *connection);
    auto greeting = call_method(streams, server, session_id, interaction, "initialize", initialize_params());
    auto greeted = co_await std::move(greeting);
    if (!greeted) co_return std::unexpected(greeted.error());
    if (!greeted->is_object()) co_return tool_failure("MCP initialize result is invalid");
    Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto notified = co_await write_frame(streams, std::move(initialized));
    if (!notified) co_return std::unexpected(notified.error());
  }
  co_return connection;
}

// One request on one server, under the server's lock for its whole length.
asio::awaitable<McpResult> request_on(std::shared_ptr<ServerSlot> slot,
                                      std::shared_ptr<kernel::ports::HumanInteractionPort> interaction,
                                      std::string session_id, std::string method, Json params) {
  auto acquiring = slot->lock.acquire();
  auto permit = co_await std::move(acquiring);
  auto executor = co_await asio::this_coro::executor;
  // A request abandoned by its caller (a time-out, a cancelled turn) may leave its late reply or
  // half a frame in the streams, or the server stuck on it: it drops the server, as a failed
  // request does, so the next request meets a fresh one instead of that reply.
  struct DropUnlessSettled {
    ServerSlot& slot;  // safe because the frame's `slot` pointer outlives this guard
    bool settled = false;
    ~DropUnlessSettled() {
      if (!settled) slot.connection.reset();
    }
  } drop_unless_settled{*slot};  // destroyed before `permit`: still under the lock
  if (!slot->connection) {
    auto starting = start_server(executor, slot->config, session_id, interaction);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    slot->connection = std::move(*started);
  }
  McpResult result;
  {
    RequestStreams streams(executor, *slot->connection);
    auto calling = call_method(streams, slot->config, session_id, interaction, method, std::move(params));
    result = co_await std::move(calling);
  }
  // Any failure, the server's own error replies included, ends this server process.
  if (!result) slot->connection.reset();
  drop_unless_settled.settled = true;
  co_return result;
}

}  // namespace

std::expected<std::shared_ptr<StdioMcpClient>, Error> StdioMcpClient::create(
    std::vector<StdioMcpServerConfig> servers, std::shared_ptr<kernel::ports::HumanInteractionPort> interaction) {
  if (servers.empty() || servers.size() > kMaxServers) {
    return config_failure("stdio MCP requires one to thirty-two servers");
  }
  std::shared_ptr<StdioMcpClient> client(new StdioMcpClient());
  client->interaction_ = std::move(interaction);
  for (auto& server : servers) {
    if (auto checked = check_server(server); !checked) return std::unexpected(checked.error());
    std::string id = server.id;
    auto [it, inserted] = client->servers_.try_emplace(std::move(id), std::make_shared<ServerSlot>(std::move(server)));
    if (!inserted) return config_failure("MCP server identities must be unique");
  }
  return client;
}

StdioMcpClient::~StdioMcpClient() = default;

std::vector<std::string> StdioMcpClient::server_ids() const {
  std::vector<std::string> ids;
  ids.reserve(servers_.size());
  for (const auto& [id, slot] : servers_) ids.push_back(id);
  return ids;
}

bool StdioMcpClient::mobile_elicitation_enabled() const {
  for (const auto& [id, slot] : servers_) {
    if (slot->config.allow_mobile_elicitation) return true;
  }
  return false;
}

const StdioMcpServerConfig* StdioMcpClient::server_config(const std::string& server_id) const {
  auto it = servers_.find(server_id);
  return it == servers_.end() ? nullptr : &it->second->config;
}

asio::awaitable<McpResult> StdioMcpClient::list_tools(std::string session_id, std::string server_id) {
  auto it = servers_.find(server_id);
  if (it == servers_.end()) co_return tool_failure("MCP server is not configured");
  auto requesting = request_on(it->second, interaction_, std::move(session_id), "tools/list", Json::object());
  auto result = co_await std::move(requesting);
  co_return result;
}

asio::awaitable<McpResult> StdioMcpClient::call_tool(std::string session_id, std::string server_id, std::string tool,
                                                     Json arguments) {
  if (!kernel::ports::is_mcp_identity(tool)) co_return config_failure("MCP tool identity is invalid");
  bool arguments_fit = arguments.is_object();
  if (arguments_fit) {
    auto text = kernel::model::value_tree_text(arguments);
    arguments_fit = text && text->size() <= kMaxToolArgumentsBytes;
  }
  if (!arguments_fit) co_return tool_failure("MCP tool arguments are invalid");
  auto it = servers_.find(server_id);
  if (it == servers_.end()) co_return tool_failure("MCP server is not configured");
  Json params = {{"arguments", std::move(arguments)}, {"name", std::move(tool)}};
  auto requesting = request_on(it->second, interaction_, std::move(session_id), "tools/call", std::move(params));
  auto result = co_await std::move(requesting);
  co_return result;
}

}  // namespace mirvak::adapters::mcp
