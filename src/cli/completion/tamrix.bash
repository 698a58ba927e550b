# bash completion for NAME                             -*- shell-script -*-
# Source this file, e.g. from ~/.bashrc:  source <(NAME completion bash)

# The word as the shell reads it: quotes and backslashes taken away (nothing is expanded).
__FUNC_dequote() {
    local in=$1 out="" q="" c i
    for (( i = 0; i < ${#in}; i++ )); do
        c=${in:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=""; else out+=$c; fi
        elif [[ $c == '\' ]]; then
            (( i++ ))
            out+=${in:i:1}
        elif [[ $c == "'" && -z $q ]]; then
            q="'"
        elif [[ $c == '"' ]]; then
            if [[ -z $q ]]; then q='"'; else q=""; fi
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# A candidate written so that the shell reads it back as it is, never running what it holds:
# inside the single or double quote that the word under the cursor opened, else with %q.
__FUNC_quote() {
    case $2 in
        "'") REPLY=${1//\'/\'\\\'\'} ;;
        '"')
            REPLY=${1//\\/\\\\}
            REPLY=${REPLY//\"/\\\"}
            REPLY=${REPLY//\$/\\\$}
            REPLY=${REPLY//\`/\\\`}
            ;;
        *) printf -v REPLY '%q' "$1" ;;
    esac
}

_FUNC() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local REPLY quote="" i
    # COMP_WORDS hold the words as typed, quotes and all; the program is asked about the words
    # the shell will read.
    [[ $cur == [\'\"]* ]] && quote=${cur:0:1}
    __FUNC_dequote "$cur"
    cur=$REPLY
    for i in "${!words[@]}"; do
        __FUNC_dequote "${words[i]}"
        words[i]=$REPLY
    done
    local prefix="" n=${#words[@]}
    # bash splits "--flag=value" at "=": put the flag and its value back together.
    if [[ $cur == "=" && $n -ge 1 && ${words[n-1]} == -* ]]; then
        prefix="${words[n-1]}="
        cur=""
        words=("${words[@]:0:n-1}")
    elif [[ $n -ge 2 && ${words[n-1]} == "=" && ${words[n-2]} == -* ]]; then
        prefix="${words[n-2]}="
        words=("${words[@]:0:n-2}")
    fi

    local out
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" "${prefix}${cur}" 2>/dev/null </dev/null)
    local directive=1
    if [[ $out =~ (^|$'\n'):([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[2]}
        out=${out%:*}
    fi
    COMPREPLY=()
    (( directive & 1 )) && return

    local -a values=() descs=()
    local line
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        local value=${line%%$'\t'*} desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        __FUNC_quote "${value#"$prefix"}" "$quote"
        values+=("$REPLY")
        descs+=("$desc")
    done <<< "$out"

    if (( ${#values[@]} == 0 )); then
        (( directive & 4 )) || compopt -o default 2>/dev/null
        return
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( ${#values[@]} == 1 )); then
        COMPREPLY=("${values[0]}")
        return
    fi
    # Several candidates: show each with its description, padded to one column.
    local width=0
    for i in "${!values[@]}"; do (( ${#values[i]} > width )) && width=${#values[i]}; done
    for i in "${!values[@]}"; do
        if [[ -n ${descs[i]} ]]; then
            local entry
            printf -v entry '%-*s  (%s)' "$width" "${values[i]}" "${descs[i]}"
            if [[ -n $COLUMNS && ${#entry} -gt $COLUMNS ]]; then entry="${entry:0:COLUMNS-4}..."; fi
            COMPREPLY+=("$entry")
        else
            COMPREPLY+=("${values[i]}")
        fi
    done
}

complete -F _FUNC NAME
