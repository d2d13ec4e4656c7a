// The payment guard's reason holds the gateway's words bounded: many payment records, or long
// ones, make one text cut at OUTSIDE_TEXT_BYTES with its mark.
#include "deploy/guards.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/till.h"
#include "util/text.h"

namespace kestrun::deploy {
namespace {

using prpc::Answer;
using namespace testing_till;

TEST(PaymentsIdle, TheGatewaysDescriptionsAreOneBoundedText) {
  Till till;
  // Ten thousand records, each described already within the bound by the RPC client.
  std::vector<std::string> payments(10'000, "sale T1 on kasse1 12.50");
  till.answer = [&](const SocketAddr&) {
    return Result<Answer>(Answer{Answer::Kind::InFlight, payments});
  };
  const auto reason = payments_busy_text(till.ctx);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("payment in flight: sale T1 on kasse1 12.50; sale T1"))
      << *reason;
  const std::string joined_size = std::to_string(10'000 * 23 + 9'999 * 2);
  EXPECT_TRUE(reason->ends_with(" bytes cut]")) << reason->substr(reason->size() - 100);
  EXPECT_LE(reason->size(), std::string("payment in flight: ").size() + OUTSIDE_TEXT_BYTES + 32);
  // What was cut and what was kept add up to the whole list.
  const std::size_t open = reason->rfind("... [");
  const std::size_t kept = open - std::string("payment in flight: ").size();
  const std::size_t cut = std::stoul(reason->substr(open + 5));
  EXPECT_EQ(std::to_string(kept + cut), joined_size);
}

}  // namespace
}  // namespace kestrun::deploy
