# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for quarn
_quarn() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="receive send station pictures config help"
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  COMPREPLY=()
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands -V --version -h --help" -- "$cur"))
    return
  fi

  local options
  case $command in
    receive) options="-h --help --own --peer --peer-name --drive --program --scan-lines --screen --pictures --vram --trace --trace-machine --view --fresh --wait -q --quiet --config --no-save --on-picture --hook-timeout --max-hooks --max-rows" ;;
    send) options="-h --help --width --fit --rows --max-rows --auto-level --no-auto-level --gamma --contrast --brightness --dither --mark --baud --preview -o --output --connect --serial --agw --via --own --to --from-row --ack-timeout --connect-timeout --pace -q --quiet --config" ;;
    station) options="-h --help --listen --serial --agw --http --tnc --own --peer --peer-name --name --pictures --no-save --state --max-connections --threads --scan-lines --config --on-picture --hook-timeout --max-hooks --max-rows" ;;
    pictures) options="-h --help --json --config" ;;
    config) options="-h --help --config --show-secrets --own --peer --peer-name --pictures --no-save --drive --scan-lines --on-picture --hook-timeout --max-hooks --max-rows --view" ;;
    help) options="-h --help" ;;
    *) return ;;
  esac

  case $prev in
    --drive | --pictures | --state)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --screen | --vram | --trace | --config | -o | --output | --preview | --serial)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --scan-lines)
      COMPREPLY=($(compgen -W "480 350" -- "$cur"))
      return
      ;;
    --width)
      COMPREPLY=($(compgen -W "56 112 168 224" -- "$cur"))
      return
      ;;
    --view)
      COMPREPLY=($(compgen -W "auto symbols sixels kitty off" -- "$cur"))
      return
      ;;
    --fit)
      COMPREPLY=($(compgen -W "width crop pad" -- "$cur"))
      return
      ;;
    --dither)
      COMPREPLY=($(compgen -W "fs atkinson ordered none" -- "$cur"))
      return
      ;;
    --mark)
      COMPREPLY=($(compgen -W "all nul-cr-lf" -- "$cur"))
      return
      ;;
    --own | --peer | --peer-name | --program | --on-picture | --hook-timeout | --max-hooks | --rows | \
      --max-rows | --gamma | --contrast | --brightness | --baud | --listen | --http | --name | \
      --connect | --agw | --via | --to | --from-row | --ack-timeout | --connect-timeout)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    receive | send) COMPREPLY=($(compgen -f -- "$cur")) ;;
    pictures) COMPREPLY=($(compgen -d -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
  esac
}
complete -o filenames -F _quarn quarn
