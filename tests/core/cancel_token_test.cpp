// The one cancel token of a task: sticky, wakes waits, runs hooks once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/cancel_token.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, HooksRunOnceWhileTheirGuardLivesAndAtOnceWhenAlreadyCancelled) {
    CancelToken token;
    int first = 0, dropped = 0, failing = 0;
    auto keep = token.on_cancel([&] { ++first; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    auto throws = token.on_cancel([&] {
        ++failing;
        throw std::runtime_error("falhou");
    });
    token.cancel();
    token.cancel();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(failing, 1);
    EXPECT_TRUE(token.cancelled());
    EXPECT_THROW(token.throw_if_cancelled(), OperationCancelled);
    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, AWaitEndsAtOnceOnCancel) {
    CancelToken token;
    auto waiting = std::async(std::launch::async, [&] { return token.wait_for(300s); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    token.cancel();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_FALSE(CancelToken().wait_for(1ms));
}

}  // namespace
}  // namespace pelk
