// Stopwatch arithmetic on an injected clock, and the progress hook.
#include <gtest/gtest.h>

#include "quarle/quarle.h"

namespace
{
double fake_now = 0.0;
double FakeClock()
{
  return fake_now;
}

class Stopwatch : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fake_now = 100.0;
    SetTimerClocks(FakeClock, FakeClock);
  }
  void TearDown() override { SetTimerClocks(nullptr, nullptr); }
};

TEST_F(Stopwatch, ContinueCountsFromTheFirstStart)
{
  TimerInfo timer;
  InitializeTimerInfo(&timer);
  EXPECT_EQ(timer.state, RunningTimerState);
  fake_now = 102.0;
  StopTimer(&timer);
  EXPECT_TRUE(ContinueTimer(&timer));
  fake_now = 105.0;
  StopTimer(&timer);
  EXPECT_DOUBLE_EQ(GetElapsedTime(&timer), 5.0 + 2e-12);
  EXPECT_DOUBLE_EQ(GetUserTime(&timer), 5.0 + 2e-12);
}

TEST_F(Stopwatch, ReadingARunningTimerStopsIt)
{
  TimerInfo timer;
  InitializeTimerInfo(&timer);
  fake_now = 103.0;
  const double first = GetElapsedTime(&timer);
  EXPECT_EQ(timer.state, StoppedTimerState);
  fake_now = 110.0;
  EXPECT_EQ(GetElapsedTime(&timer), first);
  EXPECT_NEAR(first, 3.0, 1e-9);
}

TEST_F(Stopwatch, ResetKeepsTotalsAndStartResets)
{
  TimerInfo timer;
  InitializeTimerInfo(&timer);
  fake_now = 104.0;
  ResetTimer(&timer);
  EXPECT_EQ(timer.elapsed.stop, 0.0);
  EXPECT_NEAR(GetElapsedTime(&timer), 4.0, 1e-9);
  StartTimer(&timer, false);
  fake_now = 105.0;
  EXPECT_NEAR(GetElapsedTime(&timer), 5.0, 1e-9);
  StartTimer(&timer, true);
  fake_now = 107.0;
  EXPECT_NEAR(GetElapsedTime(&timer), 2.0, 1e-9);
}

TEST_F(Stopwatch, UndefinedTimer)
{
  TimerInfo timer{};
  timer.state = UndefinedTimerState;
  EXPECT_FALSE(ContinueTimer(&timer));
  EXPECT_EQ(GetElapsedTime(&timer), 0.0);
  EXPECT_EQ(GetUserTime(&timer), 0.0);
}

unsigned int Refuse(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

TEST(Progress, HookAnswers)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_TRUE(ReportProgress("Load/Image", 0, 10, &exception));
  EXPECT_EQ(SetProgressMonitor(Refuse), nullptr);
  EXPECT_FALSE(ReportProgress("Load/Image", 0, 10, &exception));
  EXPECT_EQ(SetProgressMonitor(nullptr), Refuse);
  EXPECT_TRUE(ReportProgress("Load/Image", 0, 10, &exception));
  EXPECT_TRUE(QuantumTick(0, 1000));
  EXPECT_TRUE(QuantumTick(256, 1000));
  EXPECT_FALSE(QuantumTick(257, 1000));
  EXPECT_TRUE(QuantumTick(999, 1000));
}
} // namespace
