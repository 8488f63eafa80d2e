" Run by check_vim_compiler.py in Vim (vim -es) and in Neovim (--headless):
" `:compiler vrk-check`, then `:make` on a script and `:cgetfile` on a saved
" output; the quickfix entries of both are written as JSON.
" Settings from the environment: VRK_TEST_CHECKER, VRK_TEST_MODEL,
" VRK_TEST_SCRIPT, VRK_TEST_OUTPUT (a saved output), VRK_TEST_OUT (JSON).

function! s:Entries() abort
  return map(getqflist(), {_, e -> {
        \ 'file': e.bufnr > 0 ? fnamemodify(bufname(e.bufnr), ':p') : '',
        \ 'lnum': e.lnum, 'col': e.col, 'type': e.type, 'text': e.text,
        \ 'valid': e.valid}})
endfunction

let g:vrk_check = $VRK_TEST_CHECKER
let g:vrk_check_options = '--model ' . shellescape($VRK_TEST_MODEL)
compiler vrk-check
let s:result = {'compiler': get(b:, 'current_compiler', get(g:, 'current_compiler', '')),
      \ 'makeprg': &l:makeprg}

execute 'edit ' . fnameescape($VRK_TEST_SCRIPT)
" :compiler sets buffer-local options: again for the script's buffer.
compiler vrk-check
silent make!
let s:result.make = s:Entries()

execute 'cgetfile ' . fnameescape($VRK_TEST_OUTPUT)
let s:result.cgetfile = s:Entries()

call writefile([json_encode(s:result)], $VRK_TEST_OUT)
qall!
