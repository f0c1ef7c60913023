local function startup()
end
startup()
