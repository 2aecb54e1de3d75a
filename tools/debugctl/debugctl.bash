# bash completion for debugctl
_debugctl() {
    local cur prev cmd i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="debug undebug condition nocondition show monitor shell help"

    # The command is the first word that is not an option.
    cmd=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done

    case $prev in
        --type)
            COMPREPLY=($(compgen -W "uint32 uint64 string handle ipaddr" -- "$cur"))
            return ;;
        --tty|--value|--process|--job|--rack)
            return ;;
    esac

    if [ -z "$cmd" ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local opts positional=""
    case $cmd in
        debug|undebug)
            opts="--tty --value --type --process --job --rack --help"
            positional="all" ;;
        condition|nocondition)
            opts="--tty --type --help"
            # The condition's name comes first.
            local words=0
            for ((i = i + 1; i < COMP_CWORD; i++)); do
                case ${COMP_WORDS[i]} in
                    --tty|--type) ((i++)) ;;
                    -*) ;;
                    *) ((words++)) ;;
                esac
            done
            if [ $words -eq 0 ]; then
                positional="interface ipaddr username"
                [ "$cmd" = nocondition ] && positional="$positional all"
            fi ;;
        show|monitor) opts="--tty --help" ;;
        shell|help) opts="--help" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$positional" -- "$cur"))
    fi
}
complete -F _debugctl debugctl
