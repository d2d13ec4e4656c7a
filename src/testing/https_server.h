// The tests' local HTTPS server (tests/e2e/https_server.py) run as a child process for the host
// build's tests: files under root() are served at url(path) with a certificate from a test
// authority of its own; https() gives the HTTPS client's options that trust it, network() a
// network made with them.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fetch/https.h"
#include "fetch/network.h"
#include "testing/temp_dir.h"

namespace kestrun {

class TestHttpsServer {
 public:
  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::filesystem::path root() const { return dir_.path() / "www"; }
  std::string url(std::string_view path) const;
  // Options that trust this server's authority, with the product's time limit.
  fetch::https::Options https() const;
  // The real network over the real files, trusting this server's authority.
  fetch::RealNetwork network() const;
  // Modes for the path, used in turn, comma-separated: ok, 500, cut, cut:N, stall, wrong,
  // norange, redirect:/PATH (302), status:N (an empty response with that status).
  void behave(std::string_view path, std::string_view modes);
  // How many requests the path has had.
  int count(std::string_view path);
  // How many body bytes the path's answers sent in all.
  std::uint64_t sent(std::string_view path);
  // Each request's Range and If-Range headers, as the server's JSON list of
  // {"range": ..., "if_range": ...} (null where a header was not sent).
  std::string requests(std::string_view path);

 private:
  std::string control(const std::string& query);

  TempDir dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int port_ = 0;
};

}  // namespace kestrun
