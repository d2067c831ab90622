#!/bin/sh
# Download throughput and cost of the adapter's FTP client, side by side with
# curl fetching the same file from the same local FTP server (pyftpdlib on
# 127.0.0.1). Reports wall time, MB/s, CPU ms per MB of the client process
# only, and its peak RSS; the server's own CPU is shown so a server-bound run
# is visible. A second pass over package sizes shows whether the client's
# memory stays flat. Builds ftp-get (Release) itself.
set -eu

usage() {
    cat <<'EOF_USAGE'
usage: bench/bench_ftp.sh [BUILD_DIR] [SIZE_MB] [RUNS]

Downloads a SIZE_MB file RUNS times with ftp-get (the adapter's own FTP
client) and with curl from a local FTP server, then 1, SIZE_MB and 100 MB
once each with ftp-get, and judges:
  - CPU per MB: the median of ftp-get's runs against the median of curl's;
  - memory: ftp-get's peak RSS over the three package sizes must stay flat.

BUILD_DIR  where ftp-get is (re)built, as a Release build [build-bench]
SIZE_MB    size of the timed download [20]
RUNS       runs of each client [5]
Needs curl and python3-pyftpdlib (scripts/install-deps.sh installs them).
EOF_USAGE
}
case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    -*) echo "bench_ftp: unknown option $1" >&2; usage >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
size_mb=${2:-20}
runs=${3:-5}
getter=$build/tools/ftp-get
py=/usr/bin/python3

. "$here/bench/build.sh"
bench_build bench_ftp "$here" "$build" ftp-get
command -v curl >/dev/null || { echo "curl not found" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-ftp-XXXXXX)
fifo=$work/keepalive
mkfifo "$fifo"
mkdir "$work/root"
cleanup() {
    exec 9>&- 2>/dev/null || true
    [ -n "${ftpd_pid:-}" ] && kill "$ftpd_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

for mb in 1 "$size_mb" 100; do
    head -c "$((mb * 1048576))" /dev/urandom >"$work/root/pkg$mb.bin"
done

# The server lives until the keep-alive fifo is closed by this script.
"$py" "$here/tests/support/ftpd.py" "$work/root" bench benchpw <"$fifo" >"$work/port" 2>"$work/ftpd.err" &
ftpd_pid=$!
exec 9>"$fifo"
i=0
while [ ! -s "$work/port" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "ftp server did not start" >&2; cat "$work/ftpd.err" >&2; exit 1; }

# measure LABEL SIZE_MB SERVER_PID -- CMD...: one run; prints
# "label wall_s MB/s cpu_ms_per_MB rss_kB server_cpu_ms_per_MB" and keeps it
# for the summary. The client runs under /usr/bin/time so its peak RSS is its
# own, not that of the forking python; CPU comes from wait4 (microseconds).
measure() {
    "$py" - "$@" <<'EOF' | tee -a "$work/results"
import os, subprocess, sys, tempfile, time
label, mb, server = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
cmd = sys.argv[5:]
def server_cpu():
    with open("/proc/%d/stat" % server) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
rss_file = tempfile.NamedTemporaryFile(prefix="rss", delete=False).name
if os.access("/usr/bin/time", os.X_OK):
    cmd = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd
s0 = server_cpu()
t0 = time.perf_counter()
child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(child.pid, 0)
wall = time.perf_counter() - t0
s1 = server_cpu()
if status != 0:
    sys.exit("%s failed with status %d" % (label, status))
try:
    rss = int(open(rss_file).read().split()[-1])
except (OSError, ValueError, IndexError):
    rss = ru.ru_maxrss
os.unlink(rss_file)
cpu = ru.ru_utime + ru.ru_stime
print("%-8s %7.3f %9.1f %9.2f %8d %9.2f" % (label, wall, mb / wall, cpu * 1000 / mb, rss,
                                          (s1 - s0) * 1000 / mb))
EOF
}

echo "FTP download of a ${size_mb} MB file over loopback, $runs runs each (pyftpdlib, port $port)"
echo "client   wall_s      MB/s  cpu_ms/MB   rss_kB  srv_ms/MB"
file=pkg$size_mb.bin
r=1
while [ $r -le "$runs" ]; do
    measure ftp-get "$size_mb" "$ftpd_pid" -- "$getter" 127.0.0.1 "$port" bench benchpw "/$file" "$work/out-ftp"
    cmp -s "$work/root/$file" "$work/out-ftp" || { echo "ftp-get: download differs" >&2; exit 1; }
    measure curl "$size_mb" "$ftpd_pid" -- curl -s -o "$work/out-curl" "ftp://bench:benchpw@127.0.0.1:$port/$file"
    cmp -s "$work/root/$file" "$work/out-curl" || { echo "curl: download differs" >&2; exit 1; }
    rm -f "$work/out-ftp" "$work/out-curl"
    r=$((r + 1))
done
"$py" - "$work/results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], []).append([float(x) for x in f[1:]])
med = {k: [statistics.median(c) for c in zip(*v)] for k, v in rows.items()}
print("median   %7.3f %9.1f %9.2f %8d %9.2f  ftp-get" % tuple(med["ftp-get"]))
print("median   %7.3f %9.1f %9.2f %8d %9.2f  curl" % tuple(med["curl"]))
ratio = med["ftp-get"][2] / med["curl"][2]
print("ftp-get CPU per MB = %.2f x curl's" % ratio)
open(sys.argv[1] + ".cpu", "w").write("%.2f\n" % ratio)
EOF

echo
echo "ftp-get peak RSS by package size (flat means no per-size buffering)"
for mb in 1 "$size_mb" 100; do
    measure "${mb}MB" "$mb" "$ftpd_pid" -- "$getter" 127.0.0.1 "$port" bench benchpw "/pkg$mb.bin" "$work/out-ftp"
    cmp -s "$work/root/pkg$mb.bin" "$work/out-ftp" || { echo "ftp-get: pkg$mb differs" >&2; exit 1; }
    rm -f "$work/out-ftp"
done
rss=$("$py" - "$work/results" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.split()[0].endswith("MB")]
print(max(int(r[4]) for r in rows) - min(int(r[4]) for r in rows))
EOF
)
cpu=$(cat "$work/results.cpu")
verdict() { if [ "$1" = 1 ]; then echo met; else echo NOT met; fi; }
echo
echo "targets:"
echo "  CPU per MB, median of $runs runs of each client: ftp-get $cpu x curl's, at most 2x:" \
     "$(verdict "$("$py" -c "print(int($cpu <= 2))")")"
echo "  peak RSS of ftp-get, largest minus smallest over 1, $size_mb and 100 MB: $rss kB, at most 256 kB:" \
     "$(verdict "$([ "$rss" -le 256 ] && echo 1 || echo 0)")"
