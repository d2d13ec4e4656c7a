// The recording fake: what it records and answers.
#include "testing/fake_platform.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace kestrun::platform {
namespace {

// One fake serves the whole test, so the order of the calls below is itself under test: the log
// compared at the end must list them in this sequence.
TEST(FakePlatform, RecordsCallsAndAnswersWhatTheTestSet) {
  FakePlatform fake;
  fake.admin = false;
  // Stored in a different case from each query below, so a case-sensitive match would fail the
  // test.
  fake.running = {"Payment_Gateway.exe"};
  fake.hour = 7;
  fake.fail("lock_down", "icacls: boom");
  std::vector<std::string> older = {"old a", "old b"};

  EXPECT_FALSE(fake.is_admin());
  EXPECT_TRUE(fake.is_running("payment_gateway.EXE"));
  // Takes the name out of `running`, which is why the same question answers yes before it and no
  // after.
  fake.kill("PAYMENT_GATEWAY.exe");
  EXPECT_FALSE(fake.is_running("payment_gateway.exe"));
  // A failing call is still recorded; the expected log holds it with below=inherit.
  EXPECT_EQ(fake.lock_down(path_from_utf8("C:\\d"), false, Below::Inherit).error(), "icacls: boom");
  EXPECT_TRUE(fake.firewall_loopback("r", older, path_from_utf8("C:\\g.exe"), 80));
  // The nullopt icon is what the log shows as "-", between the "d" and the 7.
  EXPECT_TRUE(fake.shortcut({path_from_utf8("C:\\l.lnk"), path_from_utf8("C:\\t.exe"), "a b",
                             path_from_utf8("C:\\w"), "d", std::nullopt, 7}));
  EXPECT_EQ(fake.local_hour(), 7);
  EXPECT_EQ(fake.run(Cmd::make("C:\\x.exe", {"1"}))->code, 0);
  fake.heal("lock_down");
  EXPECT_TRUE(fake.lock_down(path_from_utf8("C:\\d"), true, Below::Keep));

  // Image names appear as each caller spelled them, not as `running` holds them.
  EXPECT_EQ(fake.log(), (std::vector<std::string>{
                            "is_admin",
                            "is_running payment_gateway.EXE",
                            "kill PAYMENT_GATEWAY.exe",
                            "is_running payment_gateway.exe",
                            "lock_down C:\\d users_read=no below=inherit",
                            "firewall_loopback r old a,old b C:\\g.exe 80",
                            "shortcut C:\\l.lnk C:\\t.exe a b C:\\w d - 7",
                            "local_hour",
                            "run C:\\x.exe 1",
                            "lock_down C:\\d users_read=yes below=keep",
                        }));
  // Counts both the failed call and the one after heal().
  EXPECT_EQ(fake.log("lock_down").size(), 2u);
  ASSERT_EQ(fake.commands.size(), 1u);
  EXPECT_EQ(fake.commands[0].args, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kestrun::platform
