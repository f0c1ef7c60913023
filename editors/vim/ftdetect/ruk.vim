" RUK sources and project files
autocmd BufRead,BufNewFile *.src setfiletype ruk
autocmd BufRead,BufNewFile *.IN  setfiletype rukproject
