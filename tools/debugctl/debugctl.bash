# bash completion for debugctl: debugctl itself answers what may come at the
# cursor (commands, flag names the store knows, options and their values),
# from the line as typed so far.
_debugctl() {
    local line=${COMP_LINE:0:COMP_POINT}
    # The program's own word goes; the rest is the command line.
    local prog=${COMP_WORDS[0]}
    line=${line#"$prog"}
    line=${line# }
    local IFS=$'\n'
    COMPREPLY=($("$prog" __complete "${#line}" "$line" 2>/dev/null))
}
complete -F _debugctl debugctl
