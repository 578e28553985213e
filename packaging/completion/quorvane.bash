# bash completion for quorvane, the Quorvane Launcher's command line. Installed as
# /usr/share/bash-completion/completions/quorvane, where bash-completion loads it on first use.
#
# The commands and options are the program's own (cli_test checks this list against its parser).
# Game ids come from `quorvane list --ids`: the library as it was last loaded, read from the
# launcher's settings without asking the service or the keyring, so a TAB costs a few
# milliseconds; without a session it prints nothing and nothing is offered.

_quorvane_ids() {
  local program=${COMP_WORDS[0]}
  [[ $program == "~"/* ]] && program=$HOME${program:1}
  # A bound all the same: a home folder on a network share that does not answer must not hang
  # the shell's line.
  timeout 2 "$program" list --ids 2>/dev/null
}

_quorvane_options() {
  case $1 in
    login) echo "--password-stdin --store-token-in-file" ;;
    list) echo "--json --ids" ;;
    install | repair) echo "--dir --json" ;;
    update) echo "--all --dir --json" ;;
    uninstall) echo "--dir --yes" ;;
    status | config | move) echo "--json" ;;
    cancel) echo "--yes" ;;
  esac
  echo "--help --verbose"
}

# The words of "config": the setting, then its value; a rate is typed, "off" is the one offered.
#   _quorvane_config OPERANDS PREVIOUS_WORD SETTING
_quorvane_config() {
  local words=""
  case $1:$2 in
    0:*) words="download-limit while-playing menu-entries" ;;
    1:download-limit) words="off" ;;
    1:while-playing) words="continue limit pause" ;;
    # on or off for every game, or a game's id first and then on or off.
    1:menu-entries) words="on off $(_quorvane_ids)" ;;
    2:*) [[ $3 == menu-entries && $2 != on && $2 != off ]] && words="on off" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

_quorvane() {
  local commands="login logout whoami list install update repair uninstall move play status stop cancel config"
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local verb="" operands=0 first="" i word
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --dir ]]; then
      ((i++))
    elif [[ $word == "=" ]]; then
      # "--dir=FOLDER": bash's word breaks split it into "--dir", "=" and the folder.
      ((i++))
    elif [[ $word != -* && -z $verb ]]; then
      verb=$word
    elif [[ $word != -* ]]; then
      ((operands == 0)) && first=$word
      ((operands++))
    fi
  done

  if [[ $prev == --dir || ($prev == "=" && ${COMP_WORDS[COMP_CWORD - 2]} == --dir) ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
  fi
  if [[ -z $verb ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands help --help --version" -- "$cur")
    return 0
  fi
  if [[ $verb == help ]]; then
    ((operands == 0)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return 0
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_quorvane_options "$verb")" -- "$cur")
    return 0
  fi
  case $verb in
    install | update | repair | uninstall | play | status | stop | cancel)
      ((operands == 0)) && mapfile -t COMPREPLY < <(compgen -W "$(_quorvane_ids)" -- "$cur")
      ;;
    config)
      _quorvane_config "$operands" "$prev" "$first"
      ;;
    move)
      if ((operands == 0)); then
        mapfile -t COMPREPLY < <(compgen -W "$(_quorvane_ids)" -- "$cur")
      elif ((operands == 1)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      fi
      ;;
  esac
  return 0
}

complete -F _quorvane quorvane
