-- A million distinct short strings stored in a table.
local t = {}
for i = 0, 1000000 - 1 do
  t[i] = tostring(i + 1000000)
end
print(tonumber(t[123456]))
