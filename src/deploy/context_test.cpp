// The context the driver lends the engine names the machine's own parts, and a probe that can
// be replaced.
#include "deploy/context.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/faulty_file_ops.h"
#include "testing/mem_network.h"

namespace kestrun::deploy {
namespace {

TEST(RunContext, CarriesTheDriversPiecesAndAReplaceableProbe) {
  Roots roots{"pf", "pd", "u", "s"};
  platform::FakePlatform fake;
  Opts opts;
  files::FaultyFileOps file_ops;
  FakeClock clock;
  fetch::MemNetwork network;
  int asked = 0;
  Machine machine{fake,
                  file_ops,
                  clock,
                  network,
                  [&](const SocketAddr&) -> Result<prpc::Answer> {
                    ++asked;
                    return prpc::Answer{prpc::Answer::Kind::Idle, {}};
                  },
                  no_status()};
  RunContext ctx{roots, opts, machine};
  // Every part the engine names is the machine's own, not a copy.
  EXPECT_EQ(&ctx.platform, &fake);
  EXPECT_EQ(&ctx.files, &file_ops);
  EXPECT_EQ(&ctx.clock, &clock);
  EXPECT_EQ(&ctx.network, &network);
  EXPECT_EQ(&ctx.probe, &machine.probe);
  EXPECT_EQ(&ctx.status, &machine.status);
  auto answer = ctx.probe(SocketAddr::v4_of(127, 0, 0, 1, 9310));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, prpc::Answer::Kind::Idle);
  EXPECT_EQ(asked, 1);
  // Waiting through the context's clock takes no real time.
  ctx.clock.sleep(std::chrono::seconds(5));
  EXPECT_EQ(ctx.clock.wall(), FakeClock::START + std::chrono::seconds(5));
  // The real probe reports a closed port as no gateway, without an error.
  auto none = real_probe()(SocketAddr::v4_of(127, 0, 0, 1, 1));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->kind, prpc::Answer::Kind::NoGateway);
}

}  // namespace
}  // namespace kestrun::deploy
