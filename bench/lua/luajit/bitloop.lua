-- bitloop.lua for LuaJIT (Lua 5.1: the bit library for & >> ~).
local band, bxor, rshift = bit.band, bit.bxor, bit.rshift
local i, x, h = 0, 12345, 0
while i < 3000000 do
  x = band(x * 69069 + 12345, 2147483647)
  if band(x, 1) == 1 then
    h = band(h + rshift(x, 3), 16777215)
  else
    h = bxor(h, band(x, 255))
  end
  i = i + 1
end
print(h)
