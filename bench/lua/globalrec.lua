-- A recursion that counts its calls in a global variable.
calls = 0
local function walk(n)
  calls = calls + 1
  if n < 2 then return n end
  return walk(n - 1) + walk(n - 2)
end
print(walk(30))
print(calls)
