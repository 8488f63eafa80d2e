" Vim compiler file: vrk-check, the checker of VRK scripts (*.vrk) and
" schedule files (*.vrf).
"
"   :compiler vrk-check
"   :make                 checks the current file; findings in the quickfix list
"
" The checker is `vrk-check` on PATH unless b:vrk_check or g:vrk_check names
" it; b:vrk_check_options or g:vrk_check_options are added to its command
" line, e.g. let g:vrk_check_options = '--model /etc/simrig/plant.toml'.
" Set them before :compiler, which reads them.

if exists('current_compiler')
  finish
endif
let current_compiler = 'vrk-check'

if exists(':CompilerSet') != 2
  command -nargs=* CompilerSet setlocal <args>
endif

let s:cpo_save = &cpo
set cpo&vim

let s:program = get(b:, 'vrk_check', get(g:, 'vrk_check', 'vrk-check'))
let s:options = get(b:, 'vrk_check_options', get(g:, 'vrk_check_options', ''))
" The file name is quoted for the shell (:S) when :make runs the command.
execute 'CompilerSet makeprg=' .
      \ escape(shellescape(s:program) . (empty(s:options) ? '' : ' ' . s:options) . ' %:S', ' \|"')

" One finding per line, `file:line:col: severity: message`, and its hint on
" the next line, indented: `  hint: ...`. The hint is folded into the
" finding's message (on a line of its own in the text). A file that cannot be
" read is `file: error: message`, without a line.
CompilerSet errorformat=
      \%E%f:%l:%c:\ error:\ %m,
      \%W%f:%l:%c:\ warning:\ %m,
      \%I%f:%l:%c:\ note:\ %m,
      \%E%f:\ error:\ %m,
      \%C\ \ %m

let &cpo = s:cpo_save
unlet s:cpo_save s:program s:options
