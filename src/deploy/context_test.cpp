// The context the driver lends the engine carries its seams, and a probe that can be replaced.
#include "deploy/context.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/faulty_file_ops.h"

namespace kestrun::deploy {
namespace {

TEST(RunContext, CarriesTheDriversPiecesAndAReplaceableProbe) {
  Roots roots{"pf", "pd", "u", "s"};
  platform::FakePlatform fake;
  Opts opts;
  files::FaultyFileOps file_ops;
  FakeClock clock;
  int asked = 0;
  RunContext ctx{roots,
                 fake,
                 opts,
                 [&](const SocketAddr&) -> Result<prpc::Answer> {
                   ++asked;
                   return prpc::Answer{prpc::Answer::Kind::Idle, {}};
                 },
                 file_ops,
                 clock,
                 no_status()};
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
