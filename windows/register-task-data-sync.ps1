# Registers (or replaces) the scheduled task "VellumgridDataSync" for the current user.
# The task runs `vellumgrid-sync run --if-needed` at logon and then at a fixed interval;
# the program itself decides whether a sync is due. vellumgrid-sync runs this script
# during `setup` and after `interval`; it can also be run by hand.
#
# Exit status 0 when the task is registered, 1 otherwise. Reads no input.

$ErrorActionPreference = 'Stop'
$TaskName = 'VellumgridDataSync'
$MaxIntervalSeconds = 14400
$MinIntervalSeconds = 300

try {
    # The program: beside the installed files (<prefix>\bin), else on PATH.
    $Program = $null
    $Installed = Join-Path $PSScriptRoot '..\..\..\bin\vellumgrid-sync.exe'
    if (Test-Path -LiteralPath $Installed -PathType Leaf) {
        $Program = (Resolve-Path -LiteralPath $Installed).Path
    } else {
        $Command = Get-Command 'vellumgrid-sync' -CommandType Application -ErrorAction SilentlyContinue |
            Select-Object -First 1
        if ($Command) { $Program = $Command.Source }
    }
    if (-not $Program) {
        throw 'vellumgrid-sync was not found beside this script''s installation or on PATH.'
    }

    # The sync interval of the calling program (it sets the variable before running this
    # script), capped like the macOS job's start interval; one hour when unset.
    $Seconds = 3600
    $Parsed = 0
    if ([int]::TryParse("$env:VELLUMGRID_SYNC_INTERVAL_SECONDS", [ref]$Parsed) -and $Parsed -gt 0) {
        $Seconds = $Parsed
    }
    $Seconds = [Math]::Max($MinIntervalSeconds, [Math]::Min($MaxIntervalSeconds, $Seconds))

    $User = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
    $Action = New-ScheduledTaskAction -Execute $Program -Argument 'run --if-needed'
    $AtLogon = New-ScheduledTaskTrigger -AtLogOn -User $User
    $Repeat = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) `
        -RepetitionInterval (New-TimeSpan -Seconds $Seconds)
    $Settings = New-ScheduledTaskSettingsSet -StartWhenAvailable -MultipleInstances IgnoreNew `
        -ExecutionTimeLimit (New-TimeSpan -Hours 2)
    $Principal = New-ScheduledTaskPrincipal -UserId $User -LogonType Interactive -RunLevel Limited

    Register-ScheduledTask -TaskName $TaskName -Action $Action -Trigger @($AtLogon, $Repeat) `
        -Settings $Settings -Principal $Principal -Force | Out-Null
    Write-Output "Registered scheduled task $TaskName ($Program run --if-needed, every $Seconds s and at logon)."
    exit 0
} catch {
    Write-Error "Could not register scheduled task ${TaskName}: $($_.Exception.Message)"
    exit 1
}
