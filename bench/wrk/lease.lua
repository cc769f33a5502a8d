-- wrk script for the lease load test: renewals (PUT) over a pool of lease
-- ids, or takes (POST) over a pool of host names, so that each take
-- refreshes a lease the client already holds. A host line "<hostname>
-- <pool>" makes the take name that seat pool in its metadata ("product").
-- The requests are built once in init, so the client spends its time
-- sending, not formatting.
--
-- usage: wrk -t1 -c32 -d5s -s bench/wrk/lease.lua http://127.0.0.1:PORT -- renew IDS_FILE
--        wrk -t1 -c32 -d5s -s bench/wrk/lease.lua http://127.0.0.1:PORT -- take HOSTS_FILE
--        wrk -t1 -c32 -d5s -s bench/wrk/lease.lua http://127.0.0.1:PORT -- get /api/server/config
local requests = {}
local next_index = 0

function init(args)
  local kind, file = args[1], args[2]
  local headers = {["Content-Type"] = "application/json"}
  if kind == "get" then
    requests[1] = wrk.format("GET", file)
    next_index = 0
    return
  end
  for line in io.lines(file) do
    if line ~= "" then
      if kind == "renew" then
        requests[#requests + 1] =
          wrk.format("PUT", "/api/floating-licenses/" .. line, headers, "{}")
      else
        local host, pool = line:match("^(%S+)%s+(%S+)$")
        local body
        if host then
          body = '{"hostname":"' .. host .. '","os":"linux","metadata":' ..
            '[{"key":"product","value":"' .. pool .. '"}]}'
        else
          body = '{"hostname":"' .. line .. '","os":"linux"}'
        end
        requests[#requests + 1] = wrk.format("POST", "/api/floating-licenses",
          headers, body)
      end
    end
  end
  next_index = math.random(#requests) - 1
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end

function done(summary, latency, _)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50),
    latency:percentile(99), latency.max, e.connect, e.read, e.write,
    e.status, e.timeout))
end
