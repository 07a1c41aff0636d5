# Shared by the tests that run the real monitor (sourced, not run): a work
# folder with the monitor and the catalogue in it, processes to end and
# artifacts to keep when the test ends, and waiting by polling.
# session_begin NAME MONITOR CATALOGUE ARTIFACT_DIR sets $work and copies the
# monitor and the catalogue into it. Add every started process to pids.
pids=()
session_begin() {
    work=$(mktemp -d "/tmp/ulmora-$1-XXXXXX")
    artifacts=$4
    mkdir -p "$artifacts"
    trap session_end EXIT
    cp "$2" "$work/ulmora-monitor"
    cp "$3" "$work/apc_commands_list.csv"
}
session_end() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    cp -f "$work"/*.log "$work"/*.png "$work"/*.txt "$work"/forms.pos "$artifacts/" 2>/dev/null ||
        true
    rm -rf "$work"
}
fail() {
    echo "FAIL: $*"
    exit 1
}
# poll TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds, at most
# TENTHS times.
poll() {
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
