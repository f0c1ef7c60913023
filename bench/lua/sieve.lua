-- Sieve of Eratosthenes up to 2,000,000 with a Lua table: counts primes.
local n = 2000000
local composite = {}
local count = 0
for i = 2, n do
  if composite[i] == nil then
    count = count + 1
    if i <= n // i then
      for j = i * i, n, i do
        composite[j] = 1
      end
    end
  end
end
print(count)
