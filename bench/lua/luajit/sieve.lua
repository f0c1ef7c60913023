-- sieve.lua for LuaJIT (Lua 5.1: math.floor for //).
local n = 2000000
local composite = {}
local count = 0
for i = 2, n do
  if composite[i] == nil then
    count = count + 1
    if i <= math.floor(n / i) then
      for j = i * i, n, i do
        composite[j] = 1
      end
    end
  end
end
print(count)
