" Vim syntax file
" Language:   VRK model control language (*.vrk)
" Install:    see editors/README.md

if exists("b:current_syntax")
  finish
endif

let s:cpo_save = &cpo
set cpo&vim

" Words are case-insensitive and made of letters, digits and "_".
syn case ignore
syn iskeyword @,48-57,_

" Statement words.
syn keyword vrkConditional  if elseif else
syn keyword vrkRepeat       while for forlist every
syn keyword vrkTimed        at after when
syn keyword vrkStatement    end break stop abort
syn keyword vrkJump         goto label nextgroup=vrkLabelName skipwhite
" Declarations are errors in the language.
syn keyword vrkDeclaration  integer real string

" The twelve commands.
syn keyword vrkCommand      message get wait ramp send console execute obtain
syn keyword vrkCommand      kill mramp action sync

" The 21 built-in functions.
syn keyword vrkFunction     abs acos asin atan atan2 cos cosh exp hypot int log
syn keyword vrkFunction     log10 mod pow rand sin sinh sqrt tan tanh getenv

" Operator words, and the two names the interpreter fills in itself.
syn keyword vrkOperatorWord eq ne lt le gt ge and or
syn keyword vrkBuiltinVar   time status

syn match   vrkLabelName    "\h\w*" contained

" Numbers: a "." or an exponent makes a real (2.5 .5 2. 1e3 1e-3).
syn match   vrkInteger      "\<\d\+"
syn match   vrkReal         "\<\d\+\.\d*\%([eE][-+]\=\d*\)\="
syn match   vrkReal         "\<\d\+[eE][-+]\=\d*"
syn match   vrkReal         "\%(\w\)\@<!\.\d*\%([eE][-+]\=\d*\)\="

" Operators; "!=" before the "!" comment below.
syn match   vrkOperator     "==\|!=\|<=\|>=\|<\|>\|&&\|||\|[-+*/^=]"
" A single "&" or "|", and characters that start no token, are errors.
syn match   vrkBadChar      "[#;}'@%~?:`\]]"
syn match   vrkBadChar      "&&\@!\|&\@<!&"
syn match   vrkBadChar      "||\@!\||\@<!|"

syn match   vrkDollarName   "\$\w*"
syn match   vrkContinuation "\\$"

" Text constants: no escapes, no line ends (a backslash before the line end
" joins the next line).
syn region  vrkText         start=+"+ skip=+\\$+ end=+"+ end=+$+ contains=vrkContinuation

" Model variables {tank.level}, with a sender tag {ABC|x} and parts <i>
" that the value of a script variable replaces.
syn region  vrkModelName    matchgroup=vrkModelBrace start="{" skip="\\$" end="}" end="$" contains=vrkSenderTag,vrkNamePart,vrkContinuation
syn match   vrkSenderTag    "\%({\)\@<=[^}|<>]*|" contained
syn match   vrkNamePart     "<\w*>" contained

" Time constants [90], [1:30:00], [1.5 h], [Mon 08:00:00]; they may span lines.
syn region  vrkTime         start="\[" end="\]"

" Comments: "//", and "!" when no "=" follows. Both run to the line end and
" take it with them, so the statement goes on on the next line; a backslash
" before the line end carries the comment on as well.
syn region  vrkComment      start="//" skip="\\$" end="$" contains=vrkTodo,@Spell
syn region  vrkComment      start="!=\@!" skip="\\$" end="$" contains=vrkTodo,@Spell
syn keyword vrkTodo         contained TODO FIXME XXX

hi def link vrkConditional  Conditional
hi def link vrkRepeat       Repeat
hi def link vrkTimed        Statement
hi def link vrkStatement    Statement
hi def link vrkJump         Statement
hi def link vrkLabelName    Label
hi def link vrkDeclaration  Error
hi def link vrkCommand      Function
hi def link vrkFunction     Function
hi def link vrkOperatorWord Operator
hi def link vrkBuiltinVar   Identifier
hi def link vrkInteger      Number
hi def link vrkReal         Float
hi def link vrkOperator     Operator
hi def link vrkBadChar      Error
hi def link vrkDollarName   Label
hi def link vrkContinuation Special
hi def link vrkText         String
hi def link vrkModelName    Identifier
hi def link vrkModelBrace   Delimiter
hi def link vrkSenderTag    Special
hi def link vrkNamePart     Special
hi def link vrkTime         Constant
hi def link vrkComment      Comment
hi def link vrkTodo         Todo

let b:current_syntax = "vrk"

let &cpo = s:cpo_save
unlet s:cpo_save
