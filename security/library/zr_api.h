#pragma once
// The library's two C entry points. zr_call takes one NUL-terminated UTF-8 JSON request and
// returns one NUL-terminated UTF-8 JSON reply, {"ok": object} or {"error": text}; the caller hands
// every reply to zr_free, which wipes it before releasing it. Both may be called from any thread,
// also concurrently: "generation" and "lock" answer at once while another call is running.

#define ZR_EXPORT __attribute__((visibility("default")))

extern "C" {
ZR_EXPORT char* zr_call(const char* request);
ZR_EXPORT void zr_free(char* reply);
}
