" Vim syntax file
" Language: RUK project files (.IN)

if exists("b:current_syntax")
  finish
endif

syn match rukProjectOption "^-D\>"
syn match rukProjectIgnored "^-.*$" contains=rukProjectOption
syn match rukProjectSource "^[^-].*$"

hi def link rukProjectOption  PreProc
hi def link rukProjectIgnored Comment
hi def link rukProjectSource  String

let b:current_syntax = "rukproject"
