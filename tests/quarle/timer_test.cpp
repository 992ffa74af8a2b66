// Stopwatch arithmetic on an injected clock, and the progress hook.
#include <gtest/gtest.h>

#include <functional>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/pixel_fixture.h"

namespace
{
// Tests the stopwatch on a clock that moves when a test assigns to fake_now, and the progress hook
// that can stop long work. The Stopwatch fixture installs FakeClock for both of the timer's
// clocks, so elapsed and user time follow the same number. The progress tests install a hook, look
// at the answer and the exception record, and take the hook out again so that later work is not
// stopped by it.
double fake_now = 0.0;
double FakeClock()
{
  return fake_now;
}

class Stopwatch : public ::testing::Test
{
protected:
  // Runs before each Stopwatch test, so the clock starts at 100 whatever the test before left in
  // it.
  void SetUp() override
  {
    fake_now = 100.0;
    SetTimerClocks(FakeClock, FakeClock);
  }
  void TearDown() override { SetTimerClocks(nullptr, nullptr); }
};

// Started at 100, stopped at 102, continued and stopped at 105, the timer reads 105 - 100 = 5: the
// 2 seconds before the first stop count once.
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
  // This comparison allows four units in the last place, about 3.6e-15 near 5, so the 2e-12 is a
  // real part of the expected value and a plain 5.0 would fail.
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
  // Exact equality holds because the first reading stopped the timer at 103; one still running
  // would now read about 10.
  EXPECT_EQ(GetElapsedTime(&timer), first);
  EXPECT_NEAR(first, 3.0, 1e-9);
}

TEST_F(Stopwatch, ResetKeepsTotalsAndStartResets)
{
  TimerInfo timer;
  InitializeTimerInfo(&timer);
  fake_now = 104.0;
  // The timer is still running here, yet the 4 seconds up to 104 survive the reset although the
  // stop time goes back to zero.
  ResetTimer(&timer);
  EXPECT_EQ(timer.elapsed.stop, 0.0);
  EXPECT_NEAR(GetElapsedTime(&timer), 4.0, 1e-9);
  // Passing false carries the total of 4 on, so one more second makes 5. Passing true below drops
  // it, which leaves the 2 seconds from 105 to 107.
  StartTimer(&timer, false);
  fake_now = 105.0;
  EXPECT_NEAR(GetElapsedTime(&timer), 5.0, 1e-9);
  StartTimer(&timer, true);
  fake_now = 107.0;
  EXPECT_NEAR(GetElapsedTime(&timer), 2.0, 1e-9);
}

// A timer in the undefined state cannot be continued, and both readings give 0.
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
  // Setting a hook hands back the one before it, so null here also shows that no earlier test left
  // one in place.
  EXPECT_EQ(SetProgressMonitor(Refuse), nullptr);
  EXPECT_FALSE(ReportProgress("Load/Image", 0, 10, &exception));
  // The refusal is recorded where the work reports, naming the work.
  EXPECT_EQ(exception.severity, MonitorError);
  EXPECT_STREQ(exception.reason, "OperationCancelled");
  EXPECT_STREQ(exception.description, "Load/Image");
  // Without a record to write to, the refusal still comes back as the answer.
  EXPECT_FALSE(ReportProgress("Load/Image", 0, 10, nullptr));
  EXPECT_EQ(SetProgressMonitor(nullptr), Refuse);
  // The record still holds the earlier refusal, but that does not stop work once the hook is gone.
  EXPECT_TRUE(ReportProgress("Load/Image", 0, 10, &exception));
  EXPECT_TRUE(QuantumTick(0, 1000));
  EXPECT_TRUE(QuantumTick(256, 1000));
  // 256 ticks and 257 does not; 999 is no multiple of 256 but ticks as the last step of 1000.
  EXPECT_FALSE(QuantumTick(257, 1000));
  EXPECT_TRUE(QuantumTick(999, 1000));
  DestroyExceptionInfo(&exception);
}

// An operation the hook stops says so in its caller's record, whatever it
// hands back: those that return the rows they made keep returning them, with
// the stop beside them; the others return nothing, and say it was the stop
// that ended them, not a lack of memory or a failed filter.
TEST(Progress, StoppedOperationsSayTheyWereStopped)
{
  struct Case
  {
    const char *name;
    std::function<Image *(const Image *, ExceptionInfo *)> run;
    bool partial; // the rows made come back
  };
  const Case cases[] = {
      {"rotate", [](const Image *i, ExceptionInfo *e) { return RotateImage(i, 30, e); }, true},
      {"shear", [](const Image *i, ExceptionInfo *e) { return ShearImage(i, 20, 10, e); }, true},
      {"flip", [](const Image *i, ExceptionInfo *e) { return FlipImage(i, e); }, true},
      {"sample", [](const Image *i, ExceptionInfo *e) { return SampleImage(i, 20, 15, e); }, true},
      {"scale", [](const Image *i, ExceptionInfo *e) { return ScaleImage(i, 20, 15, e); }, true},
      {"magnify", [](const Image *i, ExceptionInfo *e) { return MagnifyImage(i, e); }, true},
      {"minify", [](const Image *i, ExceptionInfo *e) { return MinifyImage(i, e); }, true},
      {"enhance", [](const Image *i, ExceptionInfo *e) { return EnhanceImage(i, e); }, true},
      {"shade", [](const Image *i, ExceptionInfo *e) { return ShadeImage(i, true, 30, 30, e); },
       true},
      {"add noise",
       [](const Image *i, ExceptionInfo *e) { return AddNoiseImage(i, GaussianNoise, e); }, true},
      {"roll", [](const Image *i, ExceptionInfo *e) { return RollImage(i, 5, 3, e); }, true},
      {"chop",
       [](const Image *i, ExceptionInfo *e)
       {
         const RectangleInfo chop = {10, 5, 4, 3};
         return ChopImage(i, &chop, e);
       },
       true},
      {"resize",
       [](const Image *i, ExceptionInfo *e) { return ResizeImage(i, 20, 15, LanczosFilter, 1, e); },
       false},
      {"thumbnail", [](const Image *i, ExceptionInfo *e) { return ThumbnailImage(i, 20, 15, e); },
       false},
      {"blur", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 0, 2, e); }, false},
  };
  fixture::MadeImage image = fixture::MakeImage(40, 30);
  ASSERT_NE(image, nullptr);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    {
      // The inner block takes the hook out before the second run below, which has to finish
      // unhindered.
      fixture::ScopedProgressMonitor stop(fixture::StopProgress);
      ImagePtr result(c.run(image.get(), exception.get()));
      EXPECT_EQ(result != nullptr, c.partial);
    }
    EXPECT_EQ(exception.record.severity, MonitorError);
    EXPECT_EQ(exception.reason(), "OperationCancelled");
    EXPECT_NE(exception.description(), "");
    // Let run to its end, the same operation records nothing.
    ScopedException whole;
    ImagePtr result(c.run(image.get(), whole.get()));
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(whole.record.severity, UndefinedException);
  }
}
} // namespace
