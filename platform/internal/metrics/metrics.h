// Process-wide request metrics and the "/metrics" endpoint in the text
// exposition format: request counts and cumulative durations by method,
// matched route pattern and status, the open WebSocket connection gauge, and
// a few process-health series.
#pragma once

#include <string>

#include "httpx/http.h"

namespace tolvanix::metrics {

// Counts each request that reaches it once the rest of the chain has answered,
// under the matched route pattern ("unmatched" for the fallback).
httpx::Middleware Middleware();
// The "/metrics" endpoint.
httpx::Handler Handler();
// The exposition text the endpoint answers.
std::string Exposition();

// The open WebSocket connection gauge.
void TrackWSConnect();
void TrackWSDisconnect();

// Empties the request maps and zeroes the gauge (tests only).
void ResetForTest();

// A double as the exposition writes it: the shortest text that reads back as
// the same value, in exponent form ("1.5e-05", "1.2345675e+06") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string FormatG(double v);

}  // namespace tolvanix::metrics
