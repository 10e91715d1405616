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
# The tools completed: in a source tree those of the registry (tools/tools.tsv); installed, where a
# copy is named after each tool, the one this copy is named after.
_kelvara_registry=$(dirname "${BASH_SOURCE[0]}")/../tools.tsv
if [[ -f $_kelvara_registry ]]; then
  complete -o filenames -o bashdefault -F _kelvara_tool \
    $(while IFS=$'\t' read -r name _; do [[ $name == '#'* || $name == name ]] || echo "$name"; done <"$_kelvara_registry")
else
  complete -o filenames -o bashdefault -F _kelvara_tool "$(basename "${BASH_SOURCE[0]}")"
fi
unset _kelvara_registry
