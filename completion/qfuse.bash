# bash completion for qfuse: its options, the names of the -o options (one
# after another in a comma-separated list), then the medium (a host file),
# a partition or the mountpoint, and the mountpoint (a folder).

_qfuse_mount_options="uid= gid= umask= file_umask= dir_umask= type= creator= part= ro rw nosync
allow_other allow_root auto_unmount default_permissions fsname= subtype="

_qfuse() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n =, || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]}
    fi
    if [[ $prev == -o ]]; then
        local head=
        [[ $cur == *,* ]] && head=${cur%,*},
        mapfile -t COMPREPLY < <(compgen -P "$head" -W "$_qfuse_mount_options" -- "${cur##*,}")
        compopt -o nospace 2>/dev/null
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "-f -d -o -h --help -V --version" -- "$cur")
        return
    fi
    local i operands=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -o) ((i++)) ;;
        -*) ;;
        *) ((operands++)) ;;
        esac
    done
    compopt -o filenames 2>/dev/null
    if ((operands == 0)); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
}

complete -F _qfuse qfuse
