#pragma once
// The library's two C entry points. zr_call takes one NUL-terminated UTF-8 JSON request and
// returns one NUL-terminated UTF-8 JSON reply, {"ok": object} or {"error": text}; the caller hands
// every reply to zr_free, which wipes it before releasing it. Both may be called from any thread,
// also concurrently: "generation" and "lock" answer at once while another call is running.

#include "base/library_export.h"

extern "C" {
QUORVANE_EXPORT char* zr_call(const char* request);
QUORVANE_EXPORT void zr_free(char* reply);
}
