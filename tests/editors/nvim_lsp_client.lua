-- Run by check_nvim_lsp.py inside `nvim --headless --clean`: the shipped
-- module (editors/nvim/lua/vrk_check.lua) attaches the buffer of a script to
-- vrk-check --lsp, and what Neovim's own LSP client then holds is written as
-- JSON for the driver to compare. Every wait is bounded; a wait that runs out
-- is recorded as such and the driver fails on it.
--
-- Settings come from the environment: VRK_TEST_CHECKER (vrk-check),
-- VRK_TEST_MODEL (model file), VRK_TEST_SCRIPT (the script to open),
-- VRK_TEST_FIXED (the line that replaces the misspelled one),
-- VRK_TEST_BROKEN (a line with an error, put after it), VRK_TEST_OUT (the
-- JSON file written).
local env = vim.env
local limit_ms = 10000
local result = { steps = {} }

local function diagnostics(buf)
  local out = {}
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    table.insert(out, {
      lnum = d.lnum,
      col = d.col,
      end_lnum = d.end_lnum,
      end_col = d.end_col,
      severity = d.severity,
      message = d.message,
      source = d.source,
    })
  end
  table.sort(out, function(a, b)
    return a.lnum < b.lnum or (a.lnum == b.lnum and a.col < b.col)
  end)
  return out
end

-- Waits until `done(buf)` holds, at most limit_ms; records the step.
local function step(name, buf, done)
  local ok = vim.wait(limit_ms, function()
    return done(buf)
  end, 20)
  table.insert(result.steps, {
    name = name,
    timed_out = not ok,
    diagnostics = diagnostics(buf),
  })
  return ok
end

local function finish()
  local f = assert(io.open(env.VRK_TEST_OUT, "w"))
  f:write(vim.fn.json_encode(result))
  f:close()
  vim.cmd("qall!")
end

local ok, err = pcall(function()
  local vrk = require("vrk_check")
  vrk.setup({ cmd = env.VRK_TEST_CHECKER, model = env.VRK_TEST_MODEL })
  vim.cmd("edit " .. vim.fn.fnameescape(env.VRK_TEST_SCRIPT))
  local buf = vim.api.nvim_get_current_buf()
  result.filetype = vim.bo[buf].filetype
  -- The client counts as attached once the server has answered initialize.
  vim.wait(limit_ms, function()
    return next(vim.lsp.buf_get_clients(buf)) ~= nil
  end, 20)
  local id = next(vim.lsp.buf_get_clients(buf))
  result.attached = id ~= nil
  if not id then
    return
  end
  local exited = nil
  -- The module's own on_exit stays; this one records the exit code.
  local client = vim.lsp.get_client_by_id(id)
  local their_exit = client.config.on_exit
  client.config.on_exit = function(code, signal, ...)
    exited = { code = code, signal = signal }
    if their_exit then
      their_exit(code, signal, ...)
    end
  end

  -- 1. The script as opened: the misspelled name is reported.
  if not step("opened", buf, function(b)
    return #vim.diagnostic.get(b) > 0
  end) then
    return
  end

  -- 2. The line fixed in the buffer (a full-text change): no finding left.
  local lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  local fixed_at = nil
  for i, line in ipairs(lines) do
    if line:find("levle", 1, true) then
      fixed_at = i - 1
    end
  end
  vim.api.nvim_buf_set_lines(buf, fixed_at, fixed_at + 1, false, { env.VRK_TEST_FIXED })
  if not step("fixed", buf, function(b)
    return #vim.diagnostic.get(b) == 0
  end) then
    return
  end

  -- 3. A line with an error added: the compiler's error comes back.
  vim.api.nvim_buf_set_lines(buf, fixed_at + 1, fixed_at + 1, false, { env.VRK_TEST_BROKEN })
  if not step("broken", buf, function(b)
    return #vim.diagnostic.get(b) > 0
  end) then
    return
  end

  -- 4. The server stopped as an editor stops it (shutdown, then exit).
  vim.lsp.stop_client(id)
  vim.wait(limit_ms, function()
    return exited ~= nil
  end, 20)
  result.exit = exited
end)
if not ok then
  result.error = tostring(err)
end
finish()
