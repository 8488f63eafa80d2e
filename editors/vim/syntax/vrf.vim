" Vim syntax file
" Language:   VRK schedule files (*.vrf)
" Install:    see editors/README.md
"
" Blank-separated fields: time word, time, variable, action, values. Words
" are lower case only; there are no comments.

if exists("b:current_syntax")
  finish
endif

syn case match

syn match   vrfNumber       "\%(^\|\s\)\@<=[-+]\=[0-9.][0-9.:,eE+-]*\a\=\%(\s\|$\)\@="
syn match   vrfPlaceholder  "\%(^\|\s\)\@<=-\%(\s\|$\)\@="
syn match   vrfTimeWord     "\%(^\|\s\)\@<=\%(at\|after\|now\|when\|ditto\)\%(\s\|$\)\@="
syn match   vrfAction       "\%(^\|\s\)\@<=\%(set\|ramp\)\%(\s\|$\)\@="
syn match   vrfModelName    "\%(^\|\s\)\@<={[^}]*}"
" A quoted field runs to the next double quote, across line ends.
syn region  vrfQuoted       start=+\%(^\|\s\)\@<="+ end=+"+

hi def link vrfTimeWord     Statement
hi def link vrfAction       Keyword
hi def link vrfModelName    Identifier
hi def link vrfNumber       Number
hi def link vrfPlaceholder  Comment
hi def link vrfQuoted       String

let b:current_syntax = "vrf"
