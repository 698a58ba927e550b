#include "cli/completion.hpp"

#include <algorithm>
#include <cctype>

#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

bool isFlagWord(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// The flag that the word `a` names when it waits for the next word as its value.
const Flag* flagAwaitingValue(const Command& cmd, std::string_view a) {
  if (a.starts_with("--")) {
    std::string_view name = a.substr(2);
    if (name.find('=') != std::string_view::npos) return nullptr;
    const Flag* f = cmd.LookupFlag(name);
    return f && f->TakesValue() ? f : nullptr;
  }
  std::string_view shorts = a.substr(1);
  for (std::size_t j = 0; j < shorts.size(); ++j) {
    const Flag* f = cmd.LookupShort(shorts[j]);
    if (!f) return nullptr;
    if (f->TakesValue()) return j + 1 == shorts.size() ? f : nullptr;
  }
  return nullptr;
}

std::string firstLine(std::string_view s) {
  std::string line(s.substr(0, s.find('\n')));
  std::ranges::replace(line, '\t', ' ');
  return line;
}

Completions flagValues(const Flag& f, std::string_view prefix, std::string_view partial) {
  Completions out;
  if (f.completeFiles) {
    out.directive = DirectiveDefault;
    return out;
  }
  for (const auto& v : f.values)
    if (v.starts_with(partial)) out.items.push_back({std::string(prefix) + v, ""});
  return out;
}

Completions flagNames(const Command& cmd, std::string_view partial) {
  std::vector<const Flag*> flags = cmd.LocalFlags();
  auto inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::ranges::sort(flags, {}, &Flag::name);
  Completions out;
  for (const Flag* f : flags) {
    std::string desc = firstLine(f->usage);
    if (std::string l = "--" + f->name; l.starts_with(partial)) out.items.push_back({l, desc});
    if (f->shorthand) {
      if (std::string s = std::string("-") + f->shorthand; s.starts_with(partial)) out.items.push_back({s, desc});
    }
  }
  return out;
}

void addChildren(const Command& cmd, std::string_view partial, Completions& out) {
  std::vector<const Command*> shown;
  for (const auto& c : cmd.Commands())
    if (c->IsAvailable() && c->Name().starts_with(partial)) shown.push_back(c.get());
  std::ranges::sort(shown, {}, [](const Command* c) { return c->Name(); });
  for (const Command* c : shown) out.items.push_back({c->Name(), firstLine(c->Short)});
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// The scripts below use NAME for the program name and FUNC for a name usable in identifiers.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for NAME                             -*- shell-script -*-
# Source this file, e.g. from ~/.bashrc:  source <(NAME completion bash)

_FUNC() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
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
        values+=("${value#"$prefix"}")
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
    local i width=0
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
)SCRIPT";

constexpr std::string_view kZsh = R"SCRIPT(#compdef NAME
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
)SCRIPT";

constexpr std::string_view kFish = R"SCRIPT(# fish completion for NAME
# Source this file, e.g. from ~/.config/fish/config.fish:  NAME completion fish | source

function __FUNC_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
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
)SCRIPT";

constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for NAME
# Load it in your profile:  NAME completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName 'NAME' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Line = "$CommandAst"
    if ($Line.Length -gt $CursorPosition) { $Line = $Line.Substring(0, $CursorPosition) }
    $Words = @($Line.Split(' ', [StringSplitOptions]::RemoveEmptyEntries))
    $Program = $Words[0]
    $Before = @()
    if ($Words.Count -gt 1) { $Before = @($Words[1..($Words.Count - 1)]) }
    # The word under the cursor is passed separately.
    if ($WordToComplete -ne '' -and $Before.Count -gt 0) {
        if ($Before.Count -gt 1) { $Before = @($Before[0..($Before.Count - 2)]) } else { $Before = @() }
    }
    $Last = $WordToComplete
    # Older PowerShell drops empty arguments to native programs; quote them.
    if ($Last -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $Last = '""'
    }
    $Out = @(& $Program __complete @Before $Last 2>$null)

    $Directive = 1
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        if ($Out.Count -gt 1) { $Out = @($Out[0..($Out.Count - 2)]) } else { $Out = @() }
    }
    if ($Directive -band 1) { return }
    if ($Out.Count -eq 0) {
        if (-not ($Directive -band 4)) {
            Get-ChildItem -Path "$WordToComplete*" -ErrorAction SilentlyContinue | ForEach-Object {
                [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name)
            }
        }
        return
    }
    foreach ($Entry in $Out) {
        if ($Entry -eq '') { continue }
        $Parts = $Entry.Split("`t", 2)
        $Value = $Parts[0]
        $Desc = if ($Parts.Count -gt 1 -and $Parts[1] -ne '') { $Parts[1] } else { $Value }
        if ($Directive -band 2) { $Text = $Value } else { $Text = "$Value " }
        [System.Management.Automation.CompletionResult]::new($Text, $Value, 'ParameterValue', $Desc)
    }
}
)SCRIPT";

}  // namespace

Completions Complete(Command& root, std::span<const std::string> words, std::string_view toComplete) {
  root.InitDefaults();
  Located loc = Locate(root, words);
  const Command& cmd = *loc.cmd;

  const Flag* pending = nullptr;
  bool afterDashes = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < loc.rest.size(); ++i) {
    const std::string& a = loc.rest[i];
    if (!afterDashes && a == "--") {
      afterDashes = true;
    } else if (afterDashes || !isFlagWord(a)) {
      positional.push_back(a);
    } else if (const Flag* f = flagAwaitingValue(cmd, a)) {
      if (i + 1 < loc.rest.size()) {
        ++i;
      } else {
        pending = f;
      }
    }
  }

  if (pending) return flagValues(*pending, "", toComplete);
  if (!afterDashes && toComplete.starts_with("-")) {
    auto eq = toComplete.find('=');
    if (eq == std::string_view::npos) return flagNames(cmd, toComplete);
    const Flag* f = toComplete.starts_with("--") ? cmd.LookupFlag(toComplete.substr(2, eq - 2)) : nullptr;
    if (!f || !f->TakesValue()) return {};
    return flagValues(*f, toComplete.substr(0, eq + 1), toComplete.substr(eq + 1));
  }

  Completions out;
  if (cmd.Name() == "help" && cmd.Parent() == &root) {
    // "help" takes a command path: complete the next word of it.
    const Command* target = &root;
    for (const auto& w : positional) {
      target = target->FindChild(w);
      if (!target) return out;
    }
    addChildren(*target, toComplete, out);
    return out;
  }
  if (positional.empty()) addChildren(cmd, toComplete, out);
  const ArgRule& rule = cmd.Args;
  if (rule.kind == ArgRule::Kind::Exact && static_cast<int>(positional.size()) < rule.count) {
    for (const auto& v : rule.oneOf)
      if (v.starts_with(toComplete)) out.items.push_back({v, ""});
  }
  return out;
}

std::string FormatCompletions(const Completions& c) {
  std::string out;
  for (const auto& item : c.items) {
    out += item.value;
    if (!item.description.empty()) out += "\t" + item.description;
    out += "\n";
  }
  return out + ":" + std::to_string(c.directive) + "\n";
}

std::unique_ptr<Command> newCompleteCmd() {
  auto cmd = std::make_unique<Command>("__complete", "Request completion candidates (used by the completion scripts)");
  cmd->Hidden = true;
  cmd->DisableFlagParsing = true;
  cmd->Run = [](Command& self, const std::vector<std::string>& args) -> errs::Result<void> {
    std::span<const std::string> words(args);
    std::string_view toComplete;
    if (!words.empty()) {
      toComplete = words.back();
      words = words.first(words.size() - 1);
    }
    return self.OutOrStdout().Write(FormatCompletions(Complete(self.Root(), words, toComplete)));
  };
  return cmd;
}

const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> shells{"bash", "zsh", "fish", "powershell"};
  return shells;
}

std::optional<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::string_view tmpl;
  if (shell == "bash") tmpl = kBash;
  else if (shell == "zsh") tmpl = kZsh;
  else if (shell == "fish") tmpl = kFish;
  else if (shell == "powershell") tmpl = kPowerShell;
  else return std::nullopt;

  std::string name = root.Name();
  std::string func = name;
  std::ranges::replace_if(func, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  // FUNC first: the function names contain NAME's letters but never the word FUNC.
  return replaceAll(replaceAll(std::string(tmpl), "FUNC", func), "NAME", name);
}

}  // namespace tamrix::cli
