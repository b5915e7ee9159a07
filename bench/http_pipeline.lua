-- wrk script for the pipelined cells of bench/http_compare.sh: every connection writes a batch of
-- GET / requests at once (16, or the first argument after --) and sends the next batch when all
-- of their responses have come; wrk counts each response as one request done.
local depth = 16

function init(args)
  depth = tonumber(args[1]) or depth
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format("GET", "/")
  end
  requests = table.concat(batch)
end

function request()
  return requests
end
