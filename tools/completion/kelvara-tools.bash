# Bash completion of the Kelvara tools: their options as each tool's own --help names them, the
# values of an option whose --help lists them, and file names elsewhere. Installed once per tool name under share/bash-completion/completions/;
# in a source tree: source tools/completion/kelvara-tools.bash
_kelvara_tool() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" options choices
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # The value of an option whose --help lists its choices ("--engine {auto,process}"): those.
  if [[ $prev =~ ^--?[A-Za-z][A-Za-z0-9-]*$ && $cur != -* ]]; then
    choices=$(COLUMNS=80 "${COMP_WORDS[0]}" --help 2>/dev/null |
      grep -oE -- "(^|[[:space:],])$prev \{[^}]*\}" | head -n 1 | sed 's/.*{//; s/}//; s/,/ /g')
    if [[ -n $choices ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
      return
    fi
  fi
  if [[ $cur == -* ]]; then
    options=$(COLUMNS=80 "${COMP_WORDS[0]}" --help 2>/dev/null |
      grep -oE '(^|[[:space:][,])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[^-]*//' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -o bashdefault -F _kelvara_tool \
  kelvara-check kelvara-export kelvara-forcing kelvara-fit kelvara-grid kelvara-plot kelvara-sensitivity kelvara-sweep make-forcing make-forcing-grid
