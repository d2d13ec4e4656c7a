// The tests' local HTTPS server as a child process: started with posix_spawn, told to stop by
// closing its input.
#include "testing/https_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fetch/fetch.h"
#include "util/expected.h"

// Runs a Python HTTPS server as a child process for the object's lifetime and steers it over
// HTTPS. The constructor spawns the script, keeps the write end of its standard input and reads
// the port from its standard output; requests are then built from that port and the CA file in the
// state folder. The behaviour and counter calls go through control(), which fetches a "_control/"
// address and returns the body. The destructor closes the input and waits for the exit.
extern char** environ;

namespace kestrun {

TestHttpsServer::TestHttpsServer() {
  std::filesystem::create_directories(root());
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) invariant_broken("test server pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept this copy of the write end, closing to_child_ in the destructor would never
  // give it an end of input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = KESTRUN_SOURCE_DIR "/tests/e2e/https_server.py";
  std::string www = root().string();
  std::string state = (dir_.path() / "ca").string();
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), www.data(), state.data(),
                  nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
    invariant_broken("test server starts");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's write end closed, the fscanf below meets end of file if the child exits
  // without printing a port, instead of blocking.
  close(out[1]);
  to_child_ = in[1];
  FILE* from_child = fdopen(out[0], "r");
  if (from_child == nullptr || std::fscanf(from_child, "%d", &port_) != 1) {
    invariant_broken("test server tells its port");
  }
  std::fclose(from_child);
}

TestHttpsServer::~TestHttpsServer() {
  close(to_child_);
  int status = 0;
  // 100 rounds of 50 ms give the child about 5 seconds; WNOHANG makes waitpid return 0 at once
  // while it still runs.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie.
  waitpid(pid_, &status, 0);
}

std::string TestHttpsServer::url(std::string_view path) const {
  return fmt::format("https://localhost:{}/{}", port_, path);
}

fetch::https::Options TestHttpsServer::https() const {
  fetch::https::Options options;
  options.ca_file = dir_.path() / "ca" / "ca.pem";
  return options;
}

fetch::RealNetwork TestHttpsServer::network() const {
  return fetch::RealNetwork(files::real_file_ops(), https());
}

std::string TestHttpsServer::control(const std::string& query) {
  auto reader = network().open(url("_control/" + query));
  if (!reader) invariant_broken("test server answers");
  std::string body;
  char buf[4096];
  while (true) {
    auto n = (*reader)->read(buf);
    if (!n) invariant_broken("test server answers");
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// The leading "/" is added here, so `path` comes without one: "a.zip" is sent as "path=/a.zip".
void TestHttpsServer::behave(std::string_view path, std::string_view modes) {
  control(fmt::format("behave?path=/{}&mode={}", path, modes));
}

int TestHttpsServer::count(std::string_view path) {
  return std::stoi(control(fmt::format("count?path=/{}", path)));
}

std::uint64_t TestHttpsServer::sent(std::string_view path) {
  return std::stoull(control(fmt::format("sent?path=/{}", path)));
}

std::string TestHttpsServer::requests(std::string_view path) {
  return control(fmt::format("requests?path=/{}", path));
}

}  // namespace kestrun
