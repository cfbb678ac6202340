#!/usr/bin/env bash
# The audit service under load, on an optimised build without sanitizers (build-release/):
#   1. posts acknowledged per second with 1, 4, 16 and 64 keep-alive clients on the real
#      audit socket of "orvel-edge audit daemon" (fresh database);
#   2. the same 16 clients while one more client lists filtered pages, on a database of
#      one million records (written in an earlier release's form; a service with a
#      keyword index is timed while it indexes them, and measured after);
#   3. the database figures of audit_db_bench: the list query for each filter kind on
#      one million records (first page and offset 10,000), a full rotation, AddAudit
#      from 1 to 64 threads;
#   4. the daemon's processor time (from /proc/<pid>/stat) for hostile keywords on
#      HOSTILE_RECORDS (default 200,000) records: one keyword of 7,900 random letters,
#      1,900 comma-separated keywords of three letters, the largest that the service
#      takes (32 keywords of 256 random letters), and 12 such requests abandoned by
#      their clients after half a second (the processor time in the 5 s after);
#   5. on SELECT_RECORDS (default 160,000) records of varied messages (names, paths and
#      ids of random letters, so that the keyword index holds long lists for most
#      trigrams): the time and the daemon's processor time of the largest selection of
#      keywords that nginx admits, 30 keywords of 250 random letters, with no limit,
#      and ordered by name at offset 140,000 (with RECORDS below that, 7/8 of them);
#   6. on the same records, the write-ahead log ("audit.db-wal") beside a slow reader:
#      one client lists with no limit and takes its answer at about 64 KB/s while 16
#      clients post; its largest size while they post and its size at the end.
# After 1 and 2 the sizes of the files on disk (audit.db, -wal, -shm) are printed.
# With BASELINE=<git revision> the same runs follow for that revision (built from
# `git archive` in a scratch directory, with this checkout's benchmark sources), so
# both sets of figures come from one machine in one run. JOBS (default: as many as
# there are CPUs) bounds the parallel jobs of the builds. PARTS (default: all) names the
# runs to make, of "post list hostile varied db" (1 to 6 above; "varied" is 5 and 6).
#
#   bench/run_audit.sh
#   BASELINE=main SECONDS_EACH=5 JOBS=3 bench/run_audit.sh
#   BASELINE=main PARTS="post db" bench/run_audit.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
seconds=${SECONDS_EACH:-5}
records=${RECORDS:-1000000}
hostile_records=${HOSTILE_RECORDS:-200000}
select_records=${SELECT_RECORDS:-160000}
baseline=${BASELINE:-}
jobs=${JOBS:-$(nproc)}
parts=" ${PARTS:-post list hostile varied db} "
# part <name>: whether PARTS names that run.
part() { [[ $parts == *" $1 "* ]]; }

build() {  # build <source dir> <build dir>
  bench_configure "$1" "$2"
  cmake --build "$2" -j "$jobs" --target orvel-edge audit_post_load audit_db_bench >/dev/null
}

bench_workdir orvel-audit-bench

# start_daemon <build dir> <root>
start_daemon() {
  local bin=$1/bin root=$2
  rm -f "$root/tmp/.qxe_core_audit.ready"
  ORVEL_ROOT=$root PATH="$bin/platform:$PATH" "$bin/orvel-edge" --log-file "$root/daemon.log" audit daemon &
  daemon_pid=$!
  for _ in $(seq 1 1200); do
    [ -e "$root/tmp/.qxe_core_audit.ready" ] && return 0
    sleep 0.1
  done
  echo "audit daemon did not start" >&2
  exit 1
}

# The file is of an earlier release's form: a service with a keyword index indexes its
# records in the background first. The figures below are taken once it has.
wait_indexed() {
  local start=$SECONDS below
  for _ in $(seq 1 6000); do
    below=$(sqlite3 "$1" "SELECT below FROM audit_messages_backlog" 2>/dev/null || echo none)
    case $below in
      none) return 0 ;;  # no keyword index
      0) echo "-- the keyword index took the file's records in $((SECONDS - start)) s"; return 0 ;;
    esac
    sleep 0.1
  done
  echo "the keyword index did not take the file's records" >&2
  exit 1
}

# A device root whose settings let the database grow to a few GB, so that a million
# records are not rotated away at start.
new_root() {
  local root=$work/root-$1
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/tmp" "$root/var/log/orvel-edge" "$root/var/lib/orvel-edge/data/audit"
  echo "Etc/UTC" >"$root/etc/timezone"
  printf '{"desiredDiskCacheSizeMB":4000,"maxSizeMB":0,"enableTimeToLive":false,"timeToLiveDay":7,"reachThresholdPolicy":"rotate","alertThreshold":95}' \
    >"$root/var/lib/orvel-edge/data/audit/configuration.json"
  echo "$root"
}

# The sizes of the store's files: sizes <root>
sizes() {
  local db=$1/var/log/orvel-edge/audit.db f out=""
  for f in "$db" "$db-wal" "$db-shm"; do
    out+="$(basename "$f")=$(stat -c %s "$f" 2>/dev/null || echo absent) "
  done
  echo "-- files: $out"
}

# The daemon's processor time so far, in milliseconds.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$daemon_pid/stat"; }

# hostile <socket> <label> <query>: the status and the daemon's processor time of one
# list request (counted until a second after its answer).
hostile() {
  local before status
  before=$(cpu_ms)
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 300 --unix-socket "$1" "http://_/audits?limit=100&$3" || true)
  sleep 1
  echo "-- $2: status $status, daemon CPU $(($(cpu_ms) - before)) ms"
}

# abandoned <socket> <label> <query>: 12 requests whose clients hang up after half a
# second; the daemon's processor time in the 5 s after they hung up.
abandoned() {
  local before clients=()
  for _ in $(seq 1 12); do
    curl -s -o /dev/null --max-time 0.5 --unix-socket "$1" "http://_/audits?limit=100&$3" &
    clients+=($!)
  done
  # Only the clients: a bare wait would wait for the daemon too.
  wait "${clients[@]}" || true
  before=$(cpu_ms)
  sleep 5
  echo "-- $2: 12 requests abandoned after 0.5 s, daemon CPU in the 5 s after: $(($(cpu_ms) - before)) ms"
}

letters() { tr -dc a-z </dev/urandom | head -c "$1"; }

# selection <socket> <label> <query>: the status, the time and the daemon's processor
# time of one list request (the whole answer read).
selection() {
  local before out
  before=$(cpu_ms)
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 300 --unix-socket "$1" "http://_/audits?$3" ||
        true)
  echo "-- $2: status ${out% *}, ${out#* } s, daemon CPU $(($(cpu_ms) - before)) ms"
}

# The size of the write-ahead log of <root>, in bytes (0 when absent).
wal_size() { stat -c %s "$1/var/log/orvel-edge/audit.db-wal" 2>/dev/null || echo 0; }

run_one() {  # run_one <label> <build dir>
  local label=$1 dir=$2 load=$2/bin/audit_post_load
  local root sock
  if part post; then
  echo "== $label: posting on the audit socket ($seconds s each)"
  root=$(new_root "$label-post")
  start_daemon "$dir" "$root"
  for c in 1 4 16 64; do
    "$load" --socket "$root/run/orvel-edge/audit.sock" -c "$c" --seconds "$seconds" || true
  done
  sizes "$root"
  bench_stop_daemon
  fi

  if part list; then
  echo "== $label: posting (16 clients) while one client lists, $records records"
  root=$(new_root "$label-list")
  "$load" --fill "$records" --db "$root/var/log/orvel-edge/audit.db"
  start_daemon "$dir" "$root"
  wait_indexed "$root/var/log/orvel-edge/audit.db"
  sizes "$root"
  for q in "/audits?severities=alert&limit=100" "/audits?names=accountLock&offset=10000&limit=100" \
           "/audits?order=name&sort=asc&limit=100"; do
    echo "-- listing $q"
    "$load" --socket "$root/run/orvel-edge/audit.sock" -c 16 --seconds "$seconds" --list "$q" || true
  done
  sizes "$root"
  bench_stop_daemon
  rm -rf "$root"
  fi

  if part hostile; then
  echo "== $label: hostile keywords, $hostile_records records"
  root=$(new_root "$label-hostile")
  "$load" --fill "$hostile_records" --db "$root/var/log/orvel-edge/audit.db"
  start_daemon "$dir" "$root"
  wait_indexed "$root/var/log/orvel-edge/audit.db"
  sock=$root/run/orvel-edge/audit.sock
  hostile "$sock" "one keyword of 7,900 random letters" "messages=$(letters 7900)"
  hostile "$sock" "1,900 keywords of 3 letters" "messages=$(python3 -c "import random, string
print(','.join(''.join(random.choices(string.ascii_lowercase, k=3)) for _ in range(1900)))")"
  local largest
  largest=$(python3 -c "import random, string
print(','.join(''.join(random.choices(string.ascii_lowercase, k=256)) for _ in range(32)))")
  hostile "$sock" "32 keywords of 256 random letters" "messages=$largest"
  abandoned "$sock" "one keyword of 7,900 random letters" "messages=$(letters 7900)"
  abandoned "$sock" "32 keywords of 256 random letters" "messages=$largest"
  bench_stop_daemon
  rm -rf "$root"
  fi

  if part varied; then
  echo "== $label: varied messages, $select_records records"
  root=$(new_root "$label-varied")
  "$load" --fill "$select_records" --varied --db "$root/var/log/orvel-edge/audit.db"
  start_daemon "$dir" "$root"
  wait_indexed "$root/var/log/orvel-edge/audit.db"
  sock=$root/run/orvel-edge/audit.sock
  local keywords far=140000
  keywords=$(python3 -c "import random, string
print(','.join(''.join(random.choices(string.ascii_lowercase, k=250)) for _ in range(30)))")
  [ "$select_records" -gt "$far" ] || far=$((select_records * 7 / 8))
  selection "$sock" "30 keywords of 250 random letters, no limit" "limit=0&messages=$keywords"
  selection "$sock" "the same, by name from offset $far" \
    "order=name&sort=asc&offset=$far&limit=10&messages=$keywords"

  echo "-- a slow reader lists with no limit at 64 KB/s while 16 clients post ($seconds s)"
  python3 bench/slow_reader.py --socket "$sock" --path "/audits?limit=0" --rate 65536 \
    --seconds "$((seconds + 2))" &
  local reader=$! largest=0 size
  "$load" --socket "$sock" -c 16 --seconds "$seconds" >"$work/posts.txt" || true &
  local posters=$!
  while kill -0 "$posters" 2>/dev/null; do
    size=$(wal_size "$root")
    [ "$size" -le "$largest" ] || largest=$size
    sleep 0.2
  done
  wait "$posters" || true
  cat "$work/posts.txt"
  echo "-- audit.db-wal: at most $largest bytes while they posted, $(wal_size "$root") at the end"
  wait "$reader" || true
  sizes "$root"
  bench_stop_daemon
  rm -rf "$root"
  fi

  if part db; then
  echo "== $label: database figures (1,000,000 records)"
  TMPDIR=$work "$dir/bin/audit_db_bench" --benchmark_filter='BM_List|BM_FullRotation|BM_AddAudit' \
    --benchmark_counters_tabular=true 2>/dev/null | grep -E '^(BM_|-|Benchmark)' || true
  fi
}

scripts/setup >/dev/null
build "$repo" "$repo/build-release"
echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_one "this" "$repo/build-release"

if [ -n "$baseline" ]; then
  src=$work/baseline-src
  mkdir -p "$src"
  git -C "$repo" archive "$baseline" | tar -x -C "$src"
  # The same load tool and benchmark on the baseline's code.
  cp "$repo/bench/audit_post_load.cpp" "$repo/bench/audit_db_bench.cpp" "$repo/bench/CMakeLists.txt" "$src/bench/"
  build "$src" "$src/build-release"
  run_one "baseline-$baseline" "$src/build-release"
fi
