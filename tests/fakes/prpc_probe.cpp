// Asks the gateway at the address on the command line whether payments are in flight, with
// kestrun's own RPC client, and prints the answer: "no gateway", "idle", "in flight" followed
// by one line per payment, or "error: " and the message. Exit status 0, or 1 after an error;
// the time taken goes to standard error as "took N ms".
#include <chrono>
#include <cstdio>
#include <string>

#include "prpc/client.h"
#include "util/socket_addr.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prpc_probe ADDRESS\n");
    return 2;
  }
  auto addr = kestrun::SocketAddr::parse(argv[1]);
  if (!addr) {
    std::fprintf(stderr, "%s\n", addr.error().c_str());
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto answer = kestrun::prpc::in_flight(*addr);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "took %lld ms\n", static_cast<long long>(took.count()));
  if (!answer) {
    std::printf("error: %s\n", answer.error().c_str());
    return 1;
  }
  using Kind = kestrun::prpc::Answer::Kind;
  switch (answer->kind) {
    case Kind::NoGateway:
      std::printf("no gateway\n");
      break;
    case Kind::Idle:
      std::printf("idle\n");
      break;
    case Kind::InFlight:
      std::printf("in flight\n");
      for (const auto& p : answer->payments) std::printf("%s\n", p.c_str());
      break;
  }
  return 0;
}
