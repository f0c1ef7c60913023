-- Builds a string by joining ten bytes 20,000 times.
local s = ""
for i = 0, 20000 - 1 do
  s = s .. "abcdefghij"
end
print(#s)
