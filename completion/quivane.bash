# bash completion for quivane and its fourteen operation names: options
# (read from each operation's --help), host paths where host paths go, HFS
# paths completed from the current volume where HFS paths go, and the known
# volumes for qvol and qumount. Nothing typed and nothing read from a volume
# is ever evaluated: names reach the shell only through compgen and quoting.

_quivane_operations="qattrib qcd qcopy qdel qdir qformat qls qmkdir qmount qpwd qrename qrmdir qumount qvol"

# Runs the program given as $1 as the operation $2 with the remaining arguments.
_quivane_run() {
    local program=$1 operation=$2
    shift 2
    (exec -a "$operation" "$program" "$@") 2>/dev/null
}

# The options the operation lists in its --help, one per line.
_quivane_options() {
    _quivane_run "$1" "$2" --help | sed -n 's/^  \([-+][^ ]*\).*/\1/p'
}

# Puts the name a glob would match literally: *, ?, [, {, } and \ escaped.
_quivane_glob_escape() {
    local name=$1 out= c i
    for ((i = 0; i < ${#name}; i++)); do
        c=${name:i:1}
        case $c in [\*\?\[\]\{\}\\]) out+=\\ ;; esac
        out+=$c
    done
    printf '%s' "$out"
}

# Reads the word as typed, quotes and backslashes included, without
# evaluating it: sets _quivane_word to the text it stands for and
# _quivane_kept to the part of that text up to the last character at which
# the line editor breaks words (an unquoted ':' or '('), which it keeps.
_quivane_dequote() {
    local w=$1 i c q=
    _quivane_word= _quivane_kept=
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        if [[ -n $q ]]; then
            if [[ $c == "$q" ]]; then q=; continue; fi
            if [[ $q == '"' && $c == \\ ]]; then ((i++)); c=${w:i:1}; fi
            _quivane_word+=$c
            continue
        fi
        case $c in
        \' | '"') q=$c ;;
        \\) ((i++)); _quivane_word+=${w:i:1} ;;
        *)
            _quivane_word+=$c
            [[ $COMP_WORDBREAKS == *"$c"* ]] && _quivane_kept=$_quivane_word ;;
        esac
    done
}

# Completes the HFS path $2 from the volume, with the program $1: each entry
# of the directory the path names that begins with its last component,
# compared as HFS compares names (ignoring letter case); directories end in ':'.
_quivane_hfs_paths() {
    local program=$1 _quivane_word _quivane_kept
    _quivane_dequote "$2"
    local cur=$_quivane_word kept=$_quivane_kept dir= base
    [[ $cur == *:* ]] && dir=${cur%:*}:
    base=${cur##*:}
    local -a names marked
    local args=(-1)
    [[ -n $dir ]] && args+=(-- "$dir")
    mapfile -t names < <(_quivane_run "$program" qls "${args[@]}")
    mapfile -t marked < <(_quivane_run "$program" qls -F "${args[@]}")
    ((${#names[@]} == ${#marked[@]})) || return
    local i name lower_base=${base,,}
    COMPREPLY=()
    for ((i = 0; i < ${#names[@]}; i++)); do
        name=${names[i]}
        [[ ${name,,} == "$lower_base"* ]] || continue
        local candidate
        candidate=$dir$(_quivane_glob_escape "$name")
        [[ ${marked[i]} == "$name:" ]] && candidate+=:
        COMPREPLY+=("$candidate")
    done
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *: ]]; then
        compopt -o nospace 2>/dev/null
    fi
    compopt -o filenames 2>/dev/null
    # What the line editor replaces starts after the part it keeps.
    if [[ -n $kept ]]; then
        local j
        for j in "${!COMPREPLY[@]}"; do COMPREPLY[j]=${COMPREPLY[j]#"$kept"}; done
    fi
}

# Host files and directories.
_quivane_host_paths() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$1")
    fi
}

# Names and medium paths of the volumes in the state file.
_quivane_known_volumes() {
    local cur=$1 name created path rest
    local -a known=()
    local first=1
    [[ -r $HOME/hfs.cfg ]] || return
    while IFS=$'\t' read -r name created path rest; do
        if ((first)); then first=0; continue; fi
        known+=("$name" "$path")
    done < "$HOME/hfs.cfg"
    # Matched here rather than by compgen -W, which would expand the names.
    compopt -o filenames 2>/dev/null
    COMPREPLY=()
    local k
    for k in "${known[@]}"; do [[ $k == "$cur"* ]] && COMPREPLY+=("$k"); done
}

# Whether qcopy takes the word as an HFS path: it has a colon and is neither
# relative to the host's '.' or '/' nor a drive path such as A: or C:\TMP.
_quivane_is_hfs_word() {
    local w=$1
    [[ $w == *:* ]] || return 1
    [[ $w == .* || $w == /* ]] && return 1
    [[ $w == [A-Za-z]:* && ${w:2} != *:* ]] && return 1
    return 0
}

_quivane() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n := || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]}
    fi
    local program=${words[0]} operation=${words[0]##*/} first=1
    if [[ $operation == quivane ]]; then
        if ((cword == 1)); then
            mapfile -t COMPREPLY < <(compgen -W "$_quivane_operations --help --version --license" -- "$cur")
            return
        fi
        operation=${words[1]}
        first=2
    fi
    [[ " $_quivane_operations " == *" $operation "* ]] || return

    # Options come before the operands.
    local i options_end=1
    for ((i = first; i < cword; i++)); do
        case ${words[i]} in
        --) options_end=0; break ;;
        [-+]?*) ;;
        *) case $operation in
            qls|qdir) [[ ${words[i - 1]} == -w ]] && continue ;;
            qattrib) [[ ${words[i - 1]} == -[tc] ]] && continue ;;
            qformat) [[ ${words[i - 1]} == -[lsp] ]] && continue ;;
            esac
            options_end=0; break ;;
        esac
    done
    if ((options_end)) && [[ $cur == [-+]* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_quivane_options "$program" "$operation")" -- "$cur")
        return
    fi

    case $operation in
    qls|qdir) [[ $prev == -w ]] && return; _quivane_hfs_paths "$program" "$cur" ;;
    qattrib) [[ $prev == -[tc] ]] && return; _quivane_hfs_paths "$program" "$cur" ;;
    qcd|qdel|qmkdir|qrmdir|qrename) _quivane_hfs_paths "$program" "$cur" ;;
    qcopy)
        if _quivane_is_hfs_word "$cur"; then
            _quivane_hfs_paths "$program" "$cur"
        else
            _quivane_host_paths "$cur"
        fi ;;
    qmount) _quivane_host_paths "$cur" ;;
    qformat)
        [[ $prev == -[lsp] ]] && return
        _quivane_host_paths "$cur" ;;
    qvol|qumount) _quivane_known_volumes "$cur" ;;
    esac
}

complete -F _quivane quivane qattrib qcd qcopy qdel qdir qformat qls qmkdir qmount qpwd qrename qrmdir qumount qvol
