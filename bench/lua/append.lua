-- Appends ten bytes 400,000 times. "s = s .. x" is quadratic in Lua, so
-- the twin collects the pieces in a table and joins them once, the usual
-- linear way.
local parts = {}
for i = 1, 400000 do
  parts[#parts + 1] = "abcdefghij"
end
local s = table.concat(parts)
print(#s)
