// Stopwatch: two intervals, process time and wall-clock time.
#include "quarle/timer.h"

#include "quarle/base_types.h"
#include "platform/platform.h"

namespace
{
TimerClock elapsed_clock = GetSystemClockSeconds;
TimerClock user_clock = GetProcessUserTime;

// A tiny constant added to every interval so that a stopped timer never
// reports exactly zero.
constexpr double kEpsilon = 1.0e-12;
} // namespace

void SetTimerClocks(TimerClock elapsed, TimerClock user)
{
  // A null argument puts the platform clock back, so passing two nulls undoes an injected pair.
  elapsed_clock = elapsed != nullptr ? elapsed : GetSystemClockSeconds;
  user_clock = user != nullptr ? user : GetProcessUserTime;
}

void InitializeTimerInfo(TimerInfo *timer)
{
  *timer = TimerInfo{};
  timer->state = UndefinedTimerState;
  timer->signature = QuarleSignature;
  StartTimer(timer, true);
}

void StartTimer(TimerInfo *timer, bool reset)
{
  if (reset)
  {
    timer->user.total = 0.0;
    timer->elapsed.total = 0.0;
  }
  // A timer that already runs keeps its start stamps. With reset set its totals are cleared, but
  // the next stop still counts from the old start.
  if (timer->state != RunningTimerState)
  {
    timer->elapsed.start = elapsed_clock();
    timer->user.start = user_clock();
  }
  timer->state = RunningTimerState;
}

void StopTimer(TimerInfo *timer)
{
  timer->elapsed.stop = elapsed_clock();
  timer->user.stop = user_clock();
  if (timer->state == RunningTimerState)
  {
    timer->user.total += timer->user.stop - timer->user.start + kEpsilon;
    timer->elapsed.total += timer->elapsed.stop - timer->elapsed.start + kEpsilon;
  }
  timer->state = StoppedTimerState;
}

bool ContinueTimer(TimerInfo *timer)
{
  if (timer->state == UndefinedTimerState)
    return false;
  if (timer->state == StoppedTimerState)
  {
    // Takes the last interval back out, because the start stamp is kept and the next StopTimer
    // counts from it again. Started at 10, stopped at 15, continued and stopped at 20, the total
    // goes 5, 0, 10 (plus the epsilons), so the pause counts too.
    timer->user.total -= timer->user.stop - timer->user.start;
    timer->elapsed.total -= timer->elapsed.stop - timer->elapsed.start;
  }
  timer->state = RunningTimerState;
  return true;
}

double GetElapsedTime(TimerInfo *timer)
{
  if (timer->state == UndefinedTimerState)
    return 0.0;
  // Reading a running timer stops both of its clocks; to go on timing, the caller has to call
  // ContinueTimer or StartTimer afterwards.
  if (timer->state == RunningTimerState)
    StopTimer(timer);
  return timer->elapsed.total;
}

double GetUserTime(TimerInfo *timer)
{
  if (timer->state == UndefinedTimerState)
    return 0.0;
  if (timer->state == RunningTimerState)
    StopTimer(timer);
  return timer->user.total;
}

void ResetTimer(TimerInfo *timer)
{
  StopTimer(timer);
  timer->elapsed.stop = 0.0;
  timer->user.stop = 0.0;
}
