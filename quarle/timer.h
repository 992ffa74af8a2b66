// The stopwatch every image carries: user (process) time and elapsed time.
#ifndef QUARLE_TIMER_H
#define QUARLE_TIMER_H

enum TimerState
{
  UndefinedTimerState = 0,
  StoppedTimerState = 1,
  RunningTimerState = 2
};

struct Timer
{
  double start, stop, total;
};

struct TimerInfo
{
  Timer user;
  Timer elapsed;
  TimerState state;
  unsigned long signature;
};

// The clocks a stopwatch reads; replaceable so that tests can inject time.
using TimerClock = double (*)();
void SetTimerClocks(TimerClock elapsed, TimerClock user);

void InitializeTimerInfo(TimerInfo *timer);
void StartTimer(TimerInfo *timer, bool reset);
void StopTimer(TimerInfo *timer);
// False for an undefined timer; otherwise resumes and answers true.
bool ContinueTimer(TimerInfo *timer);
double GetElapsedTime(TimerInfo *timer);
double GetUserTime(TimerInfo *timer);
void ResetTimer(TimerInfo *timer);

#endif
