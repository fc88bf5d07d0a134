-- wrk script for the JSON API of a running Quirelle:
--   QX_PORT=<port> QX_TOKEN=<key> [QX_BODY=<file with a JSON body>] \
--     wrk -t2 -c8 -d10s -s bench/server_wrk.lua http://127.0.0.1:<port>/api/notes
-- Adds the key header and the Host the server expects; with QX_BODY the
-- requests are POSTs of that JSON body. Prints the median and the errors.
wrk.headers["X-Quirelle-Token"] = os.getenv("QX_TOKEN")
wrk.headers["Host"] = "127.0.0.1:" .. os.getenv("QX_PORT")
local body_file = os.getenv("QX_BODY")
if body_file then
  local f = assert(io.open(body_file, "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "requests %d, median %.3f ms, p90 %.3f ms, p99 %.3f ms, " ..
    "non-2xx %d, socket errors %d\n",
    summary.requests, latency:percentile(50) / 1000,
    latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    e.status, e.connect + e.read + e.write + e.timeout))
end
