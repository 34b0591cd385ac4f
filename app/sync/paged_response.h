#pragma once
// Reads the cursor-paged grant list ("/v1/grants") to its end, with the limits that bound memory
// and the checks that every page advances. Interface thread (awaits the caller's fetch).

#include "app/sync/response_transport.h"

namespace quorvane {

// Every grant object in order. `fetch` takes a path with its query and returns the decoded answer.
QCoro::Task<JsonArray> readPages(AnswerFetch fetch);

}  // namespace quorvane
