// mirvak-fake-bridge: the tests' fake relay bridge as a program, for trying `companion connect` by hand.
//
//   mirvak-fake-bridge --ca-file FILE
//
// Makes a throwaway certificate authority, writes its certificate to FILE (point SSL_CERT_FILE at it),
// prints the bridge's wss URL as the first line of standard output and serves until SIGINT or SIGTERM;
// then lists the requests it saw (method and target) on standard error and exits 0.
#include "support/fake_bridge.hpp"
#include "support/test_certificates.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      std::cerr << "usage: mirvak-fake-bridge --ca-file FILE\n";
      return 2;
    }
  }
  if (ca_file.empty()) {
    std::cerr << "usage: mirvak-fake-bridge --ca-file FILE\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the bridge's thread starts, so it inherits the mask

  const auto certificates = mirvak::test_support::make_test_certificates();
  std::ofstream(ca_file, std::ios::trunc) << certificates.ca_pem;
  mirvak::test_support::FakeBridge bridge(certificates);
  std::cout << bridge.wss_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  for (const auto& request : bridge.requests()) std::cerr << request.method << " " << request.target << "\n";
  return 0;
}
