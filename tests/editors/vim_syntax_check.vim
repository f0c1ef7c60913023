" Checks the Vim syntax files against the VS Code grammar's fixture:
"   vim -Nu NONE -i NONE -es -S vim_syntax_check.vim -- EDITORS_DIR FIXTURE_DIR
" Prints each mismatch and exits non-zero when there is one.
let s:editors = argv(0)
let s:fixtures = argv(1)
let &runtimepath = s:editors . '/vim,' . &runtimepath
filetype on
syntax on

" [file, text on the line, column offset inside the text, expected group]
let s:checks = [
      \ ['tokens.src', '# a number-sign comment', 0, 'rukComment'],
      \ ['tokens.src', '// a double-slash comment', 0, 'rukComment'],
      \ ['tokens.src', '   comment */', 3, 'rukComment'],
      \ ['tokens.src', 'include("lib/util.src");', 0, 'rukInclude'],
      \ ['tokens.src', 'include("lib/util.src");', 9, 'rukString'],
      \ ['tokens.src', 'public const int Width = 0x2A;', 0, 'rukModifier'],
      \ ['tokens.src', 'public const int Width = 0x2A;', 13, 'rukType'],
      \ ['tokens.src', 'public const int Width = 0x2A;', 25, 'rukNumber'],
      \ ['tokens.src', 'private uint flags = 0o17 | 0b101 ^ 12;', 21, 'rukNumber'],
      \ ['tokens.src', 'private uint flags = 0o17 | 0b101 ^ 12;', 28, 'rukNumber'],
      \ ['tokens.src', 'bool ready = true;', 13, 'rukConstant'],
      \ ['tokens.src', 'handle window = hNull;', 16, 'rukConstant'],
      \ ['tokens.src', 'module s = LoadModule("String");', 11, 'rukBuiltin'],
      \ ['tokens.src', 'prototype string s.ToUpper(string);', 0, 'rukStorage'],
      \ ['tokens.src', 'prototype string s.ToUpper(string);', 19, 'rukFunction'],
      \ ['tokens.src', 'function void Count(int n) {', 14, 'rukFunction'],
      \ ['tokens.src', "    text = 'it''s' \"\\x41\\101\\n\";", 11, 'rukString'],
      \ ['tokens.src', "    text = 'it''s' \"\\x41\\101\\n\";", 20, 'rukEscape'],
      \ ['tokens.src', "    text = 'it''s' \"\\x41\\101\\n\";", 24, 'rukEscape'],
      \ ['tokens.src', '    while (n > 0 && n != 7 || !ready) {', 4, 'rukRepeat'],
      \ ['tokens.src', '    while (n > 0 && n != 7 || !ready) {', 17, 'rukOperator'],
      \ ['tokens.src', '        if (n <= 2) { break; } else { DebugStr(s.ToUpper(text)); }', 8, 'rukConditional'],
      \ ['tokens.src', '        if (n <= 2) { break; } else { DebugStr(s.ToUpper(text)); }', 22, 'rukStatement'],
      \ ['tokens.src', '    for (n = 0; n < 3; n = n + 1) { Debug(__LINE__); }', 42, 'rukConstant'],
      \ ['tokens.src', 'DebugStr("unterminated', 10, 'rukString'],
      \ ['tokens.src', 'Debug(1);', 0, 'rukBuiltin'],
      \ ['project.IN', '-D', 0, 'rukProjectOption'],
      \ ['project.IN', 'main.src', 0, 'rukProjectSource'],
      \ ]

let s:failures = []
for [s:file, s:text, s:offset, s:group] in s:checks
  " Each fixture is opened once: reloading a buffer would keep stale
  " highlighting state.
  if expand('%:t') !=# s:file
    execute 'edit ' . fnameescape(s:fixtures . '/' . s:file)
  endif
  let s:line = index(getline(1, '$'), s:text) + 1
  if s:line == 0
    call add(s:failures, s:file . ': line not found: ' . s:text)
    continue
  endif
  let s:name = synIDattr(synID(s:line, s:offset + 1, 1), 'name')
  if s:name !=# s:group
    call add(s:failures, printf('%s:%d:%d: expected %s, got "%s"', s:file, s:line, s:offset + 1, s:group, s:name))
  endif
endfor

if empty(s:failures)
  call writefile(['vim syntax: ' . len(s:checks) . ' positions as expected'], '/dev/stdout')
  qall!
endif
call writefile(s:failures, '/dev/stdout')
cquit!
