# zsh -f zsh_complete.zsh COMPLETION_DIR OUT_DIR LINE...: completes each
# LINE in an interactive zsh on a pseudo-terminal, as a user's TAB would,
# and writes what it offered, one match a line, to OUT_DIR/N (N from 1).
zmodload zsh/zpty
dir=$1 out=$2; shift 2
zpty z 'zsh -f -i'
zpty -w z "PS1='%% '; fpath=($dir \$fpath); autoload -U compinit; compinit -u -D; unsetopt beep"
# What compadd adds for real (not the -O/-A/-D queries of the helpers) goes
# to the file of the current case; when the completion is over, a marker
# says so on the terminal, so that no key is typed ahead of it.
zpty -w z 'compadd() { local -a m; if [[ ${(j: :)@} != *(-O|-A|-D)* ]]; then builtin compadd -A m "$@"; print -rl -- $m >> $HITS; fi; builtin compadd "$@" }'
zpty -w z 'completed() { print -n "COMPLETED$(( CASE + 1000 ))" }'
# The first completion after compinit offers nothing: one to warm it up.
set -- "ntpcheck -" "$@"
n=-1
for line in "$@"; do
  (( n++ ))
  : > $out/$n
  zpty -w z "HITS=$out/$n CASE=$n"
  zpty -w z "print READY\$(( $n + 1000 ))"
  zpty -r z reply "*READY$(( n + 1000 ))*" || exit 1
  zpty -w z 'comppostfuncs=(completed)'
  zpty -w -n z "$line"$'\t'
  zpty -r z reply "*COMPLETED$(( n + 1000 ))*" || exit 1
  zpty -w -n z $'\C-e\C-u'
  zpty -w z "print DONE\$(( $n + 1000 ))"
  zpty -r z reply "*DONE$(( n + 1000 ))*" || exit 1
done
zpty -d z
