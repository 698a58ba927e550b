#compdef NAME
# zsh completion for NAME
# Source this file after compinit, e.g. from ~/.zshrc:  source <(NAME completion zsh)

_FUNC() {
    local cur=${words[CURRENT]}
    local -a before=("${(@)words[2,CURRENT-1]}")
    local out
    out=$(${words[1]} __complete "${(@)before}" "$cur" 2>/dev/null </dev/null)
    local -a lines=("${(@f)out}")
    local directive=1
    if [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines=("${(@)lines[1,-2]}")
    fi
    (( directive & 1 )) && return 1

    # A candidate for "--flag=value" replaces only the part after "=".
    local prefix=""
    if [[ $cur == -*=* ]]; then
        prefix="${cur%%=*}="
        compset -P '*='
    fi
    local -a cands
    local line value desc
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        value=${value#$prefix}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        if [[ -n $desc ]]; then
            cands+=("${value//:/\\:}:$desc")
        else
            cands+=("${value//:/\\:}")
        fi
    done

    if (( ${#cands} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    if (( directive & 2 )); then
        _describe -t NAME-values 'NAME' cands -S ''
    else
        _describe -t NAME-values 'NAME' cands
    fi
}

if [[ ${funcstack[1]} == _FUNC ]]; then
    _FUNC "$@"
else
    compdef _FUNC NAME
fi
