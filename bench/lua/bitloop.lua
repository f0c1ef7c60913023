-- An integer loop of while, if and bit operations: a linear congruential
-- sequence kept to 31 bits, folded into a 24-bit hash.
local i, x, h = 0, 12345, 0
while i < 3000000 do
  x = (x * 69069 + 12345) & 2147483647
  if (x & 1) == 1 then
    h = (h + (x >> 3)) & 16777215
  else
    h = h ~ (x & 255)
  end
  i = i + 1
end
print(h)
