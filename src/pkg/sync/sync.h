// Go-style concurrency for zelk: channels, select, contexts, wait groups, once and signals.
#pragma once

#include "pkg/sync/channel.h"     // IWYU pragma: export
#include "pkg/sync/context.h"     // IWYU pragma: export
#include "pkg/sync/select.h"      // IWYU pragma: export
#include "pkg/sync/signal.h"      // IWYU pragma: export
#include "pkg/sync/wait_group.h"  // IWYU pragma: export
