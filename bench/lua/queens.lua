-- Backtracking search: every placement of 9 queens, with tables marking
-- the columns and both diagonals in use; repeated 20 times.
local n, solutions = 9, 0
local cols, up, down = {}, {}, {}
local function get(t, i) return t[i] or 0 end
local function place(row)
  if row == n then
    solutions = solutions + 1
    return 0
  end
  for c = 0, n - 1 do
    if get(cols, c) == 0 then
      if get(up, row + c) == 0 then
        if get(down, row - c + n) == 0 then
          cols[c] = 1
          up[row + c] = 1
          down[row - c + n] = 1
          place(row + 1)
          cols[c] = 0
          up[row + c] = 0
          down[row - c + n] = 0
        end
      end
    end
  end
  return 0
end
for round = 1, 20 do place(0) end
print(solutions)
