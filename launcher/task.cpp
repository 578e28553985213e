/*
 * Copies a task's atomics one by one, so the values may be from slightly different moments.
 */
#include "task.h"

namespace quorvane {

Progress Task::snapshot(double speed) const {
  Progress p;
  p.Game = game;
  p.Phase = phase.load();
  p.Done = done.load();
  p.Total = total.load();
  p.Speed = speed;
  // With 250 left at speed 100 this truncates to 2; otherwise ETA stays -1.
  if (speed > 1 && p.Total > p.Done) p.ETA = static_cast<int64_t>(static_cast<double>(p.Total - p.Done) / speed);
  return p;
}

}  // namespace quorvane
