// The plug-in's outside surface: the five exports and the start-up objects.
#pragma once

#include <atomic>

#include "platform/HString.h"
#include "platform/pal_base.h"

extern "C" {
// Writes the plug-in name into both buffers, prepares the audit report manager and
// picks up the policy. The int is not read.
PAL_EXPORT int PAL_API vtplInit(HChar* buf1, HChar* buf2, int reserved);
// Both flush the pending audit reports to the host core.
PAL_EXPORT int PAL_API vtplInit2();
PAL_EXPORT int PAL_API vtplHeartbeat();
// Picks up the policy again; the five values are not read.
PAL_EXPORT int PAL_API vtplSetConfig(int a, int b, int c, int d, int e);
// With the low byte of flag clear, removes the adapter-block marker.
PAL_EXPORT int PAL_API vtplUninstall(int flag);
}

// The plug-in's registered name, "Palisade". Lives until the process ends.
extern HString& g_plugin_name;
// Set once, by one atomic exchange, when the monitor thread is started.
extern std::atomic<bool> g_monitor_started;

// Fetches the host's policies, parses the plug-in's one and starts the monitor on the
// first accepted policy. Always 0.
int load_policy();
