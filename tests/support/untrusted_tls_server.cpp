/*
 * Runs a TLS listener on one background thread that counts each accepted TCP connection before its
 * handshake starts, so refused handshakes count too. The constructor loads a fresh certificate,
 * binds, queues the first accept and only then starts the thread. Each successful accept queues
 * the next, which keeps the event loop supplied with work until the destructor stops it and joins.
 * The count is atomic because tests read it while that thread runs; the port is written before the
 * thread exists and never changes.
 */
#include "support/untrusted_tls_server.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/test_certificates.hpp"

namespace mirvak::test_support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

struct UntrustedTlsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<std::size_t> accepted{0};
  std::uint16_t port = 0;
  std::thread thread;

  // An accept error ends the chain, since no further accept is queued.
  void accept_next() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      ++accepted;
      // The client refuses the certificate and hangs up; the stream only has to live that long.
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls);
      // The handler's copy of the shared pointer keeps the stream alive during the handshake; when
      // the handler is destroyed the stream goes and its socket closes.
      stream->async_handshake(ssl::stream_base::server, [stream](const boost::system::error_code&) {});
      accept_next();
    });
  }
};

UntrustedTlsServer::UntrustedTlsServer() : impl_(std::make_unique<Impl>()) {
  const TestCertificates certificates = make_test_certificates();
  impl_->tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after binding.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_next();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

UntrustedTlsServer::~UntrustedTlsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t UntrustedTlsServer::port() const { return impl_->port; }

std::string UntrustedTlsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/v1"; }

std::size_t UntrustedTlsServer::connections() const { return impl_->accepted.load(); }

}  // namespace mirvak::test_support
