-- Word count with a Lua table: 200,000 words drawn from 5,000 distinct
-- ones; prints the number of distinct words and the count of one of them.
local counts = {}
local distinct = 0
for k = 0, 199999 do
  local word = "w" .. tostring((k * 7919) % 5000)
  if counts[word] == nil then
    distinct = distinct + 1
  end
  counts[word] = (counts[word] or 0) + 1
end
print(distinct)
print(counts["w123"])
