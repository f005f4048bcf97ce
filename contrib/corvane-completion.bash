# Bash completion for corvane.
#
#   source contrib/corvane-completion.bash
# or install it as /usr/share/bash-completion/completions/corvane.
#
# The candidates come from the program itself: `corvane WORDS... --generate-bash-completion`
# prints the words that may follow WORDS, one per line, and never starts the service.

_corvane_complete() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"

  case "$prev" in
    --config | -config)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --listen | -listen | --admin-listen | -admin-listen)
      COMPREPLY=()
      return 0
      ;;
  esac

  local candidates
  candidates=$("${COMP_WORDS[0]}" "${COMP_WORDS[@]:1:COMP_CWORD-1}" \
    --generate-bash-completion 2>/dev/null) || return 0
  mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
  return 0
}

complete -o default -F _corvane_complete corvane
