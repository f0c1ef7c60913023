" Vim syntax file
" Language: RUK sources (.src)
" Install: see docs/editors.md

if exists("b:current_syntax")
  finish
endif

syn case match
" Sources are small: highlighting always starts at the top, so a block
" comment is recognised however far up it begins.
syn sync fromstart

syn keyword rukConditional if else
syn keyword rukRepeat      while for do
syn keyword rukStatement   return break
syn keyword rukInclude     include
syn keyword rukStorage     function prototype
syn keyword rukModifier    public private const
syn keyword rukType        int uint bool void string handle module
syn keyword rukBuiltin     Debug DebugStr LoadModule UnloadModule RegistExcept
syn keyword rukBuiltin     UnregistExcept WaitExcept DisableExcept EnableExcept
syn keyword rukConstant    true false hNull __LINE__

syn match rukNumber "\<0[xX]\x\+\>"
syn match rukNumber "\<0[oO]\o\+\>"
syn match rukNumber "\<0[bB][01]\+\>"
syn match rukNumber "\<\d\+\>"

syn match  rukEscape contained "\\x\x\+"
syn match  rukEscape contained "\\\o\{1,3}"
syn match  rukEscape contained "\\[^x0-7]"
" A literal ends at its quote or at the end of the line.
syn region rukString start=+"+ skip=+\\.+ end=+"\|$+ contains=rukEscape oneline
syn region rukString start=+'+ skip=+\\.+ end=+'\|$+ contains=rukEscape oneline

" The name after function/prototype (and its type and module); a look-behind
" so that the keywords keep their own colour.
syn match rukFunction "\%(\<\%(function\|prototype\)\s\+\%(\h\w*\s\+\)\=\%(\h\w*\.\)\=\)\@<=\h\w*\ze\s*[(\[]"
syn match rukOperator "||\|&&\|==\|!=\|<=\|>=\|<<\|>>\|[-+*/%<>=!~^&|]"

syn keyword rukTodo contained TODO FIXME XXX
syn match  rukComment "#.*$" contains=rukTodo
syn match  rukComment "//.*$" contains=rukTodo
syn region rukComment start="/\*" end="\*/" contains=rukTodo

hi def link rukConditional Conditional
hi def link rukRepeat      Repeat
hi def link rukStatement   Statement
hi def link rukInclude     Include
hi def link rukStorage     StorageClass
hi def link rukModifier    StorageClass
hi def link rukType        Type
hi def link rukBuiltin     Function
hi def link rukFunction    Function
hi def link rukConstant    Constant
hi def link rukNumber      Number
hi def link rukString      String
hi def link rukEscape      SpecialChar
hi def link rukOperator    Operator
hi def link rukComment     Comment
hi def link rukTodo        Todo

let b:current_syntax = "ruk"
