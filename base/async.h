#pragma once

// Everything asynchronous in one include, for code that uses most of it. New code includes what
// it uses: base/task.h (tasks and how to combine them), base/loop.h (clock, timers, sleeping,
// driving the loop), base/gobject_ref.h, base/gio_async.h (GIO calls and GErrors).

#include "base/gio_async.h"
#include "base/gobject_ref.h"
#include "base/loop.h"
#include "base/task.h"
