" VRK scripts and schedule files.
autocmd BufRead,BufNewFile *.vrk setfiletype vrk
autocmd BufRead,BufNewFile *.vrf setfiletype vrf
