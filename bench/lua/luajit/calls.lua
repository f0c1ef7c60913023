-- calls.lua for LuaJIT (Lua 5.1: bit.band for &).
local band = bit.band
local function add(a, b)
  return a + b
end
local s = 0
for i = 0, 5000000 - 1 do
  s = band(add(s, i), 1048575)
end
print(s)
