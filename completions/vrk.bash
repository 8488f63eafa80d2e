# bash completion for vrk, vrk-check, vrk-status, simrig-model, pmxctl and
# vrk-dry-run (scripts/dry-run.sh). Installed once under each command's name,
# so that bash-completion's on-demand loading finds it by any of them; it
# needs nothing from bash-completion itself.
#
# What it completes: options, the values of the options that have a few
# known ones (-instance, --listen, --format, ...), script files (*.vrk,
# *.vrf), model files (*.toml), pmxctl's commands, destinations and opcode
# names (from `pmxctl names`, which reads only the message table), and model
# variable names after `pmxctl get`, `set` and `watch`: those are asked of
# the running model with `pmxctl vars`, for at most two seconds, on the
# server and instance given on the line being completed.

# The words up to the cursor, split at blanks only: bash also splits at ':'
# and '=' (COMP_WORDBREAKS), which would tear "simrig:1" and "--listen=..."
# apart. Sets _vrk_cur, _vrk_prev and the array _vrk_words.
_vrk_split_line() {
  local line
  if [[ -n ${COMP_LINE+set} ]]; then
    line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
    read -r -a _vrk_words <<<"$line"
    if [[ -z $line || $line == *[[:blank:]] ]]; then
      _vrk_words+=("")
    fi
  else
    _vrk_words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
  fi
  _vrk_cur=${_vrk_words[${#_vrk_words[@]} - 1]}
  _vrk_prev=""
  if ((${#_vrk_words[@]} > 1)); then
    _vrk_prev=${_vrk_words[${#_vrk_words[@]} - 2]}
  fi
}

# COMPREPLY from a list of words that start with $2; `--opt=` forms keep the
# option. Where bash broke the word at ':' or '=', only the part after the
# break is replaced, so that part is what the replies hold.
_vrk_reply() {
  local words=$1 cur=$2 prefix=${3-} w found
  COMPREPLY=()
  mapfile -t found < <(compgen -W "$words" -- "$cur")
  for w in "${found[@]}"; do
    COMPREPLY+=("$prefix$w")
  done
  _vrk_trim_breaks "$prefix$cur"
}

# Files that end in one of the given extensions, and directories.
_vrk_reply_files() {
  local cur=$1 prefix=${2-} f found
  shift 2
  COMPREPLY=()
  mapfile -t found < <(compgen -f -- "$cur")
  for f in "${found[@]}"; do
    if [[ -d $f ]]; then
      COMPREPLY+=("$prefix$f/")
      continue
    fi
    local ext
    if (($# == 0)); then
      COMPREPLY+=("$prefix$f")
      continue
    fi
    for ext in "$@"; do
      if [[ $f == *."$ext" ]]; then
        COMPREPLY+=("$prefix$f")
        break
      fi
    done
  done
  # A directory alone is completed without a blank after it.
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
  _vrk_trim_breaks "$prefix$cur"
}

_vrk_trim_breaks() {
  local word=$1 head="" i
  if [[ $word == *:* && $COMP_WORDBREAKS == *:* ]]; then head=${word%:*}:; fi
  if [[ $word == *=* && $COMP_WORDBREAKS == *=* ]]; then
    local upto=${word%=*}=
    ((${#upto} > ${#head})) && head=$upto
  fi
  [[ -z $head ]] && return
  for i in "${!COMPREPLY[@]}"; do
    COMPREPLY[i]=${COMPREPLY[i]#"$head"}
  done
}

# The value of the last -host/-instance (any case, one or two dashes) on the
# line, as pmxctl options, for the commands that ask the network.
_vrk_network_args() {
  local i w lower
  _vrk_net=()
  for ((i = 1; i < ${#_vrk_words[@]} - 1; i++)); do
    w=${_vrk_words[i]}
    lower=${w,,}
    case $lower in
      -host | --host | -instance | --instance)
        _vrk_net+=("$w" "${_vrk_words[i + 1]}")
        ((i++))
        ;;
      -host=* | --host=* | -instance=* | --instance=*) _vrk_net+=("$w") ;;
    esac
  done
}

# Instances: simrig:N (and opsc:N for vrk), with $SIMRIG_INSTANCE first.
_vrk_instances() {
  local extra=${1-} n list=""
  [[ -n ${SIMRIG_INSTANCE-} ]] && list="$SIMRIG_INSTANCE "
  for n in 0 1 2 3 4 5 6 7 8 9; do
    list+="simrig:$n "
    [[ -n $extra ]] && list+="$extra:$n "
  done
  printf '%s' "$list"
}

# Servers: the ones of $SIMRIG_NATS_URL (without scheme or credentials) and
# the default.
_vrk_hosts() {
  local url list="127.0.0.1:4222 localhost:4222"
  local IFS=,
  for url in ${SIMRIG_NATS_URL-}; do
    url=${url#*://}
    url=${url##*@}
    list+=" ${url%%/*}"
  done
  printf '%s' "$list"
}

# Handles "--opt=value" for the options in $1 (a space-separated list):
# completes the value with _vrk_value_of and returns 0, else returns 1.
_vrk_inline_value() {
  local cmd=$1 cur=$_vrk_cur
  [[ $cur == -*=* ]] || return 1
  local opt=${cur%%=*} value=${cur#*=}
  _vrk_value_of "$cmd" "$opt" "$value" "$opt=" && return 0
  COMPREPLY=()
  return 0
}

# The values of an option of a command: 0 when the option takes a value
# (COMPREPLY then holds the candidates), 1 when it takes none.
_vrk_value_of() {
  local cmd=$1 opt=${2,,} cur=$3 prefix=${4-}
  case "$cmd:$opt" in
    *:-host | *:--host) _vrk_reply "$(_vrk_hosts)" "$cur" "$prefix" ;;
    vrk:-instance) _vrk_reply "$(_vrk_instances opsc)" "$cur" "$prefix" ;;
    *:-instance | *:--instance) _vrk_reply "$(_vrk_instances)" "$cur" "$prefix" ;;
    vrk:-log | simrig-model:--log-messages) _vrk_reply_files "$cur" "$prefix" ;;
    vrk:-mid | vrk:-persist) COMPREPLY=() ;;
    vrk-check:--model | vrk-dry-run:--model) _vrk_reply_files "$cur" "$prefix" toml ;;
    vrk-check:--format) _vrk_reply "text json" "$cur" "$prefix" ;;
    vrk-check:--timeout) _vrk_reply "10000" "$cur" "$prefix" ;;
    vrk-status:--listen | vrk-dry-run:--status-page)
      _vrk_reply "127.0.0.1:8765 [::1]:8765 127.0.0.1:0 0.0.0.0:8765" "$cur" "$prefix" ;;
    vrk-status:--allow-host) _vrk_reply "$(hostname 2>/dev/null)" "$cur" "$prefix" ;;
    # Directories only: no file ends in a slash.
    vrk-status:--operator) _vrk_reply_files "$cur" "$prefix" / ;;
    vrk-status:--token-file) _vrk_reply_files "$cur" "$prefix" ;;
    vrk-status:--tls-cert | vrk-status:--tls-key) _vrk_reply_files "$cur" "$prefix" pem ;;
    vrk-status:--keep-runs | vrk-status:--max-connections | vrk-status:--client-timeout | \
      vrk-status:--name) COMPREPLY=() ;;
    simrig-model:--speed | vrk-dry-run:--speed) _vrk_reply "1 10 20 50 100" "$cur" "$prefix" ;;
    simrig-model:--status) _vrk_reply "0 1" "$cur" "$prefix" ;;
    simrig-model:--push-time | simrig-model:--multi | simrig-model:--name) COMPREPLY=() ;;
    vrk-dry-run:--time-limit | vrk-dry-run:--keep-page) COMPREPLY=() ;;
    pmxctl:--count | pmxctl:--wait | pmxctl:--timeout | pmxctl:--tag | pmxctl:--stamp | \
      pmxctl:--name | pmxctl:--every) COMPREPLY=() ;;
    *) return 1 ;;
  esac
  return 0
}

_vrk_command_name() {
  local name=${1##*/}
  case $name in
    dry-run.sh) name=vrk-dry-run ;;
  esac
  printf '%s' "$name"
}

# vrk, vrk-check, vrk-status, simrig-model, vrk-dry-run: options, their
# values, then the files each takes.
_vrk_complete() {
  _vrk_split_line
  local cmd
  cmd=$(_vrk_command_name "${_vrk_words[0]}")
  local options files=""
  case $cmd in
    vrk)
      options="-parse -mid -persist -log -npstatus -nomm -notes -instance -host"
      files="vrk vrf" ;;
    vrk-check)
      options="--model --live -host -instance --timeout --lsp --strict --format --werror --help --version --"
      files="vrk vrf" ;;
    vrk-status)
      options="-host -instance --listen --allow-remote --allow-host --keep-runs --max-connections --client-timeout --name --operator --token-file --tls-cert --tls-key --help --version"
      files="none" ;;
    simrig-model)
      options="-host -instance --speed --step --status --push-time --multi --log-messages --name --verbose -v --count-messages --help --version --"
      files="toml" ;;
    vrk-dry-run)
      options="--speed --model --allow-unknown --time-limit --status-page --keep-page --help --version --"
      files="vrk" ;;
    *) return 0 ;;
  esac
  _vrk_inline_value "$cmd" && return 0
  if [[ $_vrk_prev == -* ]] && _vrk_value_of "$cmd" "$_vrk_prev" "$_vrk_cur"; then
    return 0
  fi
  if [[ $_vrk_cur == -* ]]; then
    _vrk_reply "$options" "$_vrk_cur"
    return 0
  fi
  if [[ $files == none ]]; then
    COMPREPLY=()
  else
    # shellcheck disable=SC2086
    _vrk_reply_files "$_vrk_cur" "" $files
  fi
}

# pmxctl: the command first, then its arguments and options.
_vrk_pmxctl() {
  _vrk_split_line
  local pmxctl=${_vrk_words[0]}
  local commands="who listen send request names get set vars watch help"
  local global="-host -instance --help --version"
  _vrk_inline_value pmxctl && return 0
  if [[ $_vrk_prev == -* ]] && _vrk_value_of pmxctl "$_vrk_prev" "$_vrk_cur"; then
    return 0
  fi
  # The command and the arguments after it, options and their values left out.
  local i w command="" args=()
  for ((i = 1; i < ${#_vrk_words[@]} - 1; i++)); do
    w=${_vrk_words[i]}
    if [[ $w == -* && $w != -[0-9.]* ]]; then
      [[ $w != *=* ]] && _vrk_value_of pmxctl "$w" "" >/dev/null && ((i++))
      continue
    fi
    if [[ -z $command ]]; then command=$w; else args+=("$w"); fi
  done
  COMPREPLY=()
  local options
  case $command in
    "") options=$global ;;
    who) options="--wait" ;;
    listen) options="--json --count --logon --no-logon --name" ;;
    send) options="--tag --stamp" ;;
    request) options="--tag --stamp --timeout --json" ;;
    get | vars) options="--timeout" ;;
    set) options="--tag --timeout" ;;
    watch) options="--every --count --timeout" ;;
    *) options="" ;;
  esac
  if [[ $_vrk_cur == -* ]]; then
    _vrk_reply "$options $global" "$_vrk_cur"
    return 0
  fi
  local types="0x10000 0x40000 0x400000 0x800000"
  case "$command:${#args[@]}" in
    :0) _vrk_reply "$commands" "$_vrk_cur" ;;
    listen:0) _vrk_reply "$types" "$_vrk_cur" ;;
    send:0 | request:0) _vrk_reply "$types" "$_vrk_cur" ;;
    send:1 | request:1)
      _vrk_reply "$("$pmxctl" names 2>/dev/null | head -n 10000 | cut -d' ' -f1)" "$_vrk_cur" ;;
    send:* | request:*) _vrk_reply "i: r: f: s: l:" "$_vrk_cur"; compopt -o nospace 2>/dev/null ;;
    get:* | watch:* | set:0) _vrk_reply "$(_vrk_model_variables "$pmxctl")" "$_vrk_cur" ;;
  esac
  return 0
}

# The running model's variable names, asked with `pmxctl vars` on the line's
# server and instance; nothing when no model answers within two seconds.
_vrk_model_variables() {
  local pmxctl=$1
  _vrk_network_args
  local limit=()
  command -v timeout >/dev/null 2>&1 && limit=(timeout 2)
  "${limit[@]}" "$pmxctl" "${_vrk_net[@]}" vars --timeout 500 2>/dev/null </dev/null |
    head -n 100000 | cut -d' ' -f1
}

complete -F _vrk_complete vrk vrk-check vrk-status simrig-model vrk-dry-run
complete -F _vrk_pmxctl pmxctl
# Sourced from a source tree: its dry run too, by the paths it is called by
# (not every dry-run.sh on the system).
_vrk_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." 2>/dev/null && pwd)
if [[ -n $_vrk_tree && -f $_vrk_tree/scripts/dry-run.sh ]]; then
  complete -F _vrk_complete "$_vrk_tree/scripts/dry-run.sh" scripts/dry-run.sh ./scripts/dry-run.sh
fi
unset _vrk_tree
