-- 500,000 distinct event codes kept in a table of handlers: register each,
-- deliver two errors through pcall, remove every other handler.
local handled = 0
local function on_event(code, argument) handled = handled + 1 end
local handlers = {}
for i = 1, 500000 do handlers[i + 1000] = on_event end
handlers[0] = on_event
local function deliver(code)
  local ok = pcall(error, code)
  if not ok and handlers[code] then handlers[code](code, 0) end
end
deliver(0)
for i = 1, 500000, 2 do handlers[i + 1000] = nil end
deliver(0)
print(handled)
