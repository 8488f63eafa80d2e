-- vrk-check as the language server of VRK scripts (*.vrk) and schedule files
-- (*.vrf) in Neovim 0.7 and later, with Neovim's own LSP client:
--
--   vim.opt.runtimepath:append("/path/to/repo/editors/vim")   -- file types
--   vim.opt.runtimepath:append("/path/to/repo/editors/nvim")  -- this module
--   require("vrk_check").setup({ model = "/etc/simrig/plant.toml" })
--
-- Options (all optional):
--   cmd     the checker, a name on PATH or a path (default "vrk-check")
--   model   a simrig-model model file: every {name} is looked up in it
--   strict  true: also warn of time constants that depend on the date
--
-- It uses vim.lsp.start_client and vim.lsp.buf_attach_client, which every
-- Neovim since 0.5 has (vim.lsp.start came only with 0.8). One server runs
-- per command line and serves every buffer; it ends with Neovim.
local M = {}

-- command line (joined) -> client id
local clients = {}

--- The server's command line for `opts`, as a list (run without a shell).
function M.command(opts)
  opts = opts or {}
  local cmd = { opts.cmd or "vrk-check", "--lsp" }
  if opts.model and opts.model ~= "" then
    table.insert(cmd, "--model")
    table.insert(cmd, vim.fn.fnamemodify(opts.model, ":p"))
  end
  if opts.strict then
    table.insert(cmd, "--strict")
  end
  return cmd
end

--- Attaches buffer `bufnr` to the server for `opts`, starting it when none
--- runs. Answers the client id, or nil when the server cannot be started
--- (Neovim then says why, e.g. that the command is not executable).
function M.attach(bufnr, opts)
  local cmd = M.command(opts)
  local key = table.concat(cmd, "\0")
  local id = clients[key]
  local client = id and vim.lsp.get_client_by_id(id)
  if not client or client.is_stopped() then
    id = vim.lsp.start_client({
      name = "vrk-check",
      cmd = cmd,
      root_dir = (opts and opts.root_dir) or vim.fn.getcwd(),
      on_exit = function()
        clients[key] = nil
      end,
    })
    clients[key] = id
  end
  if id then
    vim.lsp.buf_attach_client(bufnr, id)
  end
  return id
end

--- Checks every buffer of file type vrk or vrf from now on.
function M.setup(opts)
  opts = opts or {}
  local group = vim.api.nvim_create_augroup("vrk_check_lsp", { clear = true })
  vim.api.nvim_create_autocmd("FileType", {
    group = group,
    pattern = { "vrk", "vrf" },
    callback = function(args)
      M.attach(args.buf, opts)
    end,
  })
end

return M
