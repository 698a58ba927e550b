# fish completion for NAME
# Source this file, e.g. from ~/.config/fish/config.fish:  NAME completion fish | source

function __FUNC_complete
    set -l tokens (commandline -opc)
    # The word under the cursor as typed, quotes and backslashes taken away (fish itself quotes
    # what it inserts).
    set -l cur (commandline -ct | string unescape)
    set -l out (command $tokens[1] __complete $tokens[2..-1] "$cur" 2>/dev/null </dev/null)
    set -l directive 1
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$cur"
        end
        return
    end
    printf '%s\n' $out
end

complete -c NAME -e
complete -c NAME -f -a '(__FUNC_complete)'
