# powershell completion for NAME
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
