# bash completion for kq-audio                                 -*- shell-script -*-
# shellcheck shell=bash
# Completes the command words and, where an operand names a device, the UIDs and
# names that `kq-audio list` reports (aggregate UIDs only for `remove`; UIDs only
# where the command takes UIDs; devices with inputs only for `capture`), and the
# rates that `kq-audio inspect` reports for the device a `rate` names.
# Installed as $PREFIX/share/bash-completion/completions/kq-audio, or source it.
# It completes whatever program is typed as kq-audio and answers its `list`; in
# a checkout, `complete -F _kq_audio scripts/run.sh` adds the example machine's.

# _kq_audio_devices TOOL: reads `TOOL list` into the arrays uids, names,
# aggregates (the UIDs of aggregate devices) and inputs (the UIDs and names of
# devices with input channels).
_kq_audio_devices() {
    local json re uid name
    uids=() names=() aggregates=() inputs=()
    json=$("$1" list 2>/dev/null) || return 0
    re='^[^{]*\{"uid":"(([^"\\]|\\.)*)","name":"(([^"\\]|\\.)*)","inputs":([0-9]+),"outputs":[0-9]+,"transport":"([^"]*)"\}'
    while [[ $json =~ $re ]]; do
        _kq_audio_unescape uid "${BASH_REMATCH[1]}"
        _kq_audio_unescape name "${BASH_REMATCH[3]}"
        uids+=("$uid")
        names+=("$name")
        [[ ${BASH_REMATCH[5]} != 0 ]] && inputs+=("$uid" "$name")
        [[ ${BASH_REMATCH[6]} == aggregate ]] && aggregates+=("$uid")
        json=${json:${#BASH_REMATCH[0]}}
    done
    return 0
}

# _kq_audio_rates TOOL DEVICE: sets rates to the nominal rates that
# `TOOL inspect DEVICE --rates` reports ("nominal rates: 44100.0, 48000.0"), as whole
# numbers where they are whole; a range contributes its two ends.
_kq_audio_rates() {
    local line rate
    rates=()
    line=$("$1" inspect "$2" --rates 2>/dev/null | grep '^nominal rates: ') || return 0
    line=${line#nominal rates: }
    line=${line// to /, }
    for rate in ${line//,/ }; do
        rates+=("${rate%.0}")
    done
    return 0
}

# _kq_audio_unescape VARIABLE TEXT: JSON text as kq-audio writes it, where only
# backslashes and double quotes are escaped.
_kq_audio_unescape() {
    local s=${2//\\\\/$'\1'}
    s=${s//\\\"/\"}
    printf -v "$1" '%s' "${s//$'\1'/\\}"
}

# _kq_audio_words: splits the line up to the cursor the way the shell will: words
# gets the finished words (unquoted), cur the word being completed (unquoted) and
# quote the quote left open in it. cut is how much of the current word, as typed,
# lies before its last word break (':' or '=', outside quotes): bash replaces only
# what follows it. COMP_WORDS can't be used for this, as bash splits words there,
# and device UIDs hold colons.
_kq_audio_words() {
    local line=${COMP_LINE:0:COMP_POINT} c i raw="" started=""
    local breaks=${COMP_WORDBREAKS//[[:space:]\"\']/}
    quote="" cur="" cut=0
    words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote ]]; then
            raw+=$c
            if [[ $c == "$quote" ]]; then
                quote=""
            elif [[ $c == "\\" && $quote == '"' ]] && ((i + 1 < ${#line})); then
                i=$((i + 1))
                raw+=${line:i:1}
                cur+=${line:i:1}
            else
                cur+=$c
            fi
        elif [[ $c == [[:space:]] ]]; then
            [[ -n $started ]] && words+=("$cur")
            cur="" raw="" started="" cut=0
        elif [[ $c == '"' || $c == "'" ]]; then
            quote=$c started=1
            raw+=$c
        elif [[ $c == "\\" ]]; then
            started=1
            raw+=$c
            if ((i + 1 < ${#line})); then
                i=$((i + 1))
                raw+=${line:i:1}
                cur+=${line:i:1}
            fi
        else
            cur+=$c started=1
            raw+=$c
            [[ -n $breaks && $breaks == *"$c"* ]] && cut=${#raw}
        fi
    done
}

# _kq_audio_reply CANDIDATE...: the candidates that begin with cur, quoted for the
# shell the way the word was begun, less what precedes the word break.
_kq_audio_reply() {
    local candidate reply
    for candidate in "$@"; do
        [[ -n $candidate && $candidate == "$cur"* ]] || continue
        if [[ -n $quote ]]; then
            reply=$quote$candidate
        else
            printf -v reply '%q' "$candidate"
        fi
        COMPREPLY+=("${reply:cut}")
    done
}

_kq_audio() {
    local tool=${COMP_WORDS[0]} words cur quote cut position uids names aggregates inputs rates
    local commands=(list default rate inspect clients aggregate multiout remove capture help)
    COMPREPLY=()
    _kq_audio_words
    [[ $tool == */* && ! -x $tool ]] && tool=kq-audio
    position=${#words[@]}
    if ((position <= 1)); then
        _kq_audio_reply "${commands[@]}"
        return 0
    fi
    case ${words[1]}:$position in
        rate:2 | inspect:2 | clients:2)
            _kq_audio_devices "$tool"
            _kq_audio_reply "${uids[@]}" "${names[@]}" ;;
        capture:2)
            _kq_audio_devices "$tool"
            _kq_audio_reply "${inputs[@]}" ;;
        rate:3)
            _kq_audio_rates "$tool" "${words[2]}"
            _kq_audio_reply "${rates[@]}" ;;
        help:2)
            _kq_audio_reply "${commands[@]}" ;;
        capture:4)
            _kq_audio_reply 64 128 256 512 1024 2048 4096 ;;
        remove:2)
            _kq_audio_devices "$tool"
            _kq_audio_reply "${aggregates[@]}" ;;
        aggregate:3)
            _kq_audio_devices "$tool"
            _kq_audio_reply --clock "${uids[@]}" ;;
        aggregate:[4-9] | aggregate:[1-9][0-9]* | multiout:[3-9] | multiout:[1-9][0-9]*)
            _kq_audio_devices "$tool"
            _kq_audio_reply "${uids[@]}" ;;
    esac
    return 0
}

complete -F _kq_audio kq-audio
