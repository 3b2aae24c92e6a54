// The agent's clock: the monotonic clock, as seconds and microseconds. Timer items, resolver
// expiries and look-up deadlines all read it, so that a step of the wall clock moves none of them.
// Tests install their own clock.
#pragma once

#include <sys/time.h>

using kclock_fn = timeval (*)();

timeval kclock_now();
// Seconds of kclock_now().
long kclock_seconds();
// Installs a clock; null restores the monotonic one.
void kclock_set(kclock_fn clock);
