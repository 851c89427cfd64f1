#!/usr/bin/env bash
# The archiver zvfd backing up to and restoring from radosgw, against the store's own
# limits measured in the same run, printed as ratios:
#   data set: a 4 GiB sparse image; 16 islands of 64 MiB random data, one every
#   256 MiB; 64 MiB of compressible text (real text files, repeated) after each random
#   island; 64 MiB of written zeros at 192 MiB of every GiB. Then an incremental round
#   after 64 random 1 MiB extents are rewritten with random data.
#   media servers: a plain bucket, and one with Object Lock whose media server locks
#   every object a record needs (retention_days=1); the same full and incremental
#   backups go to both.
#   peer: restic backing up the same image to the same store, 16 connections.
#   confirmation of known blocks: a second full backup of the image a repository holds
#   whole, every block found through the index, on both media servers: into a
#   repository without encryption, where each block is confirmed against its pack's
#   own table (a read of each pack's end), against the same into an encrypted one,
#   where only each pack's existence is asked.
#   processor time: what the archiver and the cluster's daemons used in the faster full
#   backup, and the reference client and the daemons in the faster upload reference.
#   The one-node cluster shares this machine's processors with its client, which does
#   the archiver's work on the data (naming every block, compressing, encrypting,
#   hashing each request's payload) or only uploads.
#   reference: the store's limit as a client that keeps its connections and requests in
#   flight reaches it (build/bench/s3_reference: the archiver's own S3 client putting or
#   getting plain objects, 16 at a time, as many as the archiver keeps in flight).
#   Uploads: the bytes the full backup stored, in objects of the archiver's pack size,
#   4 MiB, once before and once after the full backup; downloads: the very packs the
#   restore of the full backup fetches, as plain objects, once before and once after
#   the restores. The faster of each pair counts, so that a moment of load on the
#   machine does not make the store look slower than it is. The archiver's runs go
#   twice as well, and the faster counts: the full backups (each into an empty
#   repository of its own, on both media servers), the incrementals (each against one
#   of those full backups) and the restore. The archiver is timed from inside the
#   mount namespace that gives it its /opt/zelvor, with its binary loaded: the
#   reference's start is not timed either.
#   The image and the restored copy lie in a tmpfs: the ratios compare the archiver with
#   the store, not with this machine's disk. On a virtual machine that hands the
#   memory its guest frees back to the host, a page the tmpfs takes that the host has
#   not backed since costs a trap to the host: the tmpfs is warmed before each
#   restore (written and freed as much as the restore writes), and the restore into a
#   tmpfs left cold for a while is printed beside it.
# Goals: the full backup's stored-bytes throughput at least 0.8x the upload limit; the
# incremental uploads at most 1.2x the zstd-compressed size of the rewritten extents;
# the incremental on the locked media server within 1.3x the time of the same on the
# plain one; the restore's fetched-bytes throughput at least 0.8x the download limit;
# the restored image identical to the source; the second full backup without
# encryption within 1.1x the time of the encrypted one, on each media server.
# Timelines: every run of the archiver is watched (build/bench/proc_timeline: its own
# and the store's daemons' processor time, and how long some task of the machine waited
# for a processor or for storage, every 0.1 s) and the store logs each request it
# serves. Where the locked incremental or the restore misses its goal, the bench prints
# what the runs that counted waited for (bench/lib/s3_timeline.py): the requests in
# flight by kind, slot by slot, beside both processor loads and the machine's waits,
# and how much of the run had requests for data in flight, only requests about the
# repository's objects, or none. TIMELINE=1 prints them whatever the figures.
#
#   bash bench/s3_bench.sh [path/to/zvfd]     (default: build/zvfd; needs the build's
#                                             bench/s3_reference beside it)
# Needs root (page cache, mount namespace for zvfd's /opt/zelvor); starts a throwaway
# Ceph cluster of its own with scripts/ceph_cluster.sh and stops it at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/dataset.sh"
zvfd=$(bench_zvfd "${1:-}")
reference=$(bench_tool "$(dirname "$zvfd")/bench/s3_reference")
proc_timeline=$(bench_tool "$(dirname "$zvfd")/bench/proc_timeline")
missing=()
command -v zstd >/dev/null || missing+=(zstd)
command -v restic >/dev/null || missing+=(restic)
[ "${#missing[@]}" -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/s3-bench.XXXXXX")
cluster=$work/ceph
cleanup() {
  bash "$here/../scripts/ceph_cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
  umount -l "$work/mem" 2>/dev/null || true  # lazily: another program may hold it open a moment
  rm -rf "$work"
}
trap cleanup EXIT
mib=$((1024 * 1024))
mkdir -p "$work/mem" "$work/opt/var/tasks" "$work/opt/etc"
mount -t tmpfs -o size=6g,mode=0700 zvbench-mem "$work/mem"
img=$work/mem/disk.img

echo "starting a throwaway Ceph cluster" >&2
bash "$here/../scripts/ceph_cluster.sh" start "$cluster" >&2
# shellcheck disable=SC1091
source "$cluster/ceph.env"
rgw_log=$cluster/log/client.rgw.gw.log
store_pids=$(pgrep -d, -f -- "-c $cluster/ceph.conf")
bucket=zvbench
locked_bucket=zvbench-locked
# curl reads the keys from a file, never from its command line.
curlrc=$work/curlrc
( umask 077; printf 'user = "%s:%s"\naws-sigv4 = "aws:amz:%s:s3"\nsilent\nshow-error\n' \
  "$S3_ACCESS_KEY" "$S3_SECRET_KEY" "$S3_REGION" >"$curlrc" )
s3() { curl -K "$curlrc" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"; }
s3 -X PUT "$S3_ENDPOINT/$bucket" -o /dev/null
s3 -X PUT -H "x-amz-bucket-object-lock-enabled: true" "$S3_ENDPOINT/$locked_bucket" -o /dev/null

# "KEY SIZE" of every object under a prefix of a bucket, a line each.
object_sizes() {
  local bucket=$1 prefix=$2 token="" page line
  while :; do
    local query
    # Values go encoded: the signature covers the query as sent.
    query="list-type=2&prefix=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$prefix")"
    [ -n "$token" ] && query="continuation-token=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$token")&$query"
    page=$(s3 "$S3_ENDPOINT/$bucket?$query")
    token=""
    while read -r line; do
      case $line in
        "next "*) token=${line#next } ;;
        *) echo "$line" ;;
      esac
    done < <(python3 -c '
import sys, xml.etree.ElementTree as T
root = T.fromstring(sys.stdin.read()); ns = root.tag.split("}")[0] + "}" if root.tag.startswith("{") else ""
for e in root.iter(ns + "Contents"):
    print(e.findtext(ns + "Key"), e.findtext(ns + "Size"))
if root.findtext(ns + "IsTruncated") == "true":
    print("next", root.findtext(ns + "NextContinuationToken"))' <<<"$page")
    [ -n "$token" ] || break
  done
}
# Total bytes of the objects under a prefix (of the plain bucket unless another is given).
stored_bytes() { object_sizes "${2:-$bucket}" "$1" | awk '{ n += $2 } END { print n + 0 }'; }

# --- the data set -----------------------------------------------------------------------
build_dataset "$work" "$img"

# --- zvfd's /opt/zelvor: the two media servers on radosgw ---------------------------------
echo "secret of the bench task" >"$work/opt/var/tasks/task_secret_1"
head -c 32 /dev/urandom >"$work/opt/etc/bench.key"
keys=$work/opt/etc/bench.s3
( umask 077; printf 'access_key_id %s\nsecret_access_key %s\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" >"$keys" )
{
  echo "bench = s3 endpoint=$S3_ENDPOINT bucket=$bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo"
  echo "bench2 = s3 endpoint=$S3_ENDPOINT bucket=$bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo2"
  echo "locked = s3 endpoint=$S3_ENDPOINT bucket=$locked_bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo retention_days=1 retention_mode=governance"
  echo "locked2 = s3 endpoint=$S3_ENDPOINT bucket=$locked_bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo2 retention_days=1 retention_mode=governance"
  echo "plain = s3 endpoint=$S3_ENDPOINT bucket=$bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo3"
  echo "plainlocked = s3 endpoint=$S3_ENDPOINT bucket=$locked_bucket region=$S3_REGION credentials=/opt/zelvor/etc/bench.s3 prefix=repo3 retention_days=1 retention_mode=governance"
} >"$work/opt/etc/zvfd-repositories.conf"
printf 'ZVFD file list:\n%s : disk.img\n' "$img" >"$work/list"
# A command after these runs with $work/opt as /opt/zelvor.
in_ns_command=(unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs zvbench /opt && mkdir /opt/zelvor &&
  mount --bind "$0" /opt/zelvor && exec "$@"' "$work/opt")
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
rate() { python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$1" "$2"; }
faster() { python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$1" "$2"; }
mibs() { python3 -c "import sys; print(f'{float(sys.argv[1]) / 1048576:.1f}')" "$1"; }

# The processor time the cluster's daemons have used so far, in clock ticks.
store_ticks() {
  local pid ticks=0 stat
  for pid in $(pgrep -f -- "-c $cluster/ceph.conf"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # past the command name, which may hold blanks
    read -r -a stat <<<"$stat"
    ticks=$((ticks + stat[11] + stat[12]))  # utime and stime
  done
  echo "$ticks"
}
ticks_per_second=$(getconf CLK_TCK)
# cpu_seconds "XmY.YYYs XmY.YYYs": the sum of the user and system times that the
# shell's `times` prints for its children.
cpu_seconds() { python3 -c "import re,sys; print(sum(int(m) * 60 + float(s) for m, s in re.findall(r'(\d+)m([\d.]+)s', sys.argv[1])))" "$1"; }
# write_cpu FILE STORE_TICKS_BEFORE CLIENT_TIMES SECONDS [BYTES]: "client-cpu-seconds
# store-cpu-seconds seconds bytes" into FILE.
write_cpu() {
  python3 -c "import sys; print(f'{float(sys.argv[1]):.2f} {(int(sys.argv[2]) - int(sys.argv[3])) / int(sys.argv[4]):.2f} {float(sys.argv[5]):.3f} {sys.argv[6]}')" \
    "$(cpu_seconds "$3")" "$(store_ticks)" "$2" "$ticks_per_second" "$4" "${5:-1}" >"$1"
}
# faster_cpu FILE1 FILE2: the file of the run that took the fewer seconds per byte.
faster_cpu() {
  python3 -c "
import sys
def pace(f): a = open(f).read().split(); return float(a[2]) / float(a[3])
print(min(sys.argv[1:], key=pace))" "$1" "$2"
}

# store_requests FILE OFFSET: the store's log lines of the requests it served, from byte
# OFFSET of its log on, once a request made now is in it (the log is written behind).
store_requests() {
  local mark=timeline-mark-$RANDOM$RANDOM i
  s3 -o /dev/null "$S3_ENDPOINT/$bucket/$mark"
  for i in $(seq 1 600); do
    tail -c "+$(($2 + 1))" "$rgw_log" | grep -q -- "$mark" && break
    sleep 0.1
  done
  tail -c "+$(($2 + 1))" "$rgw_log" | grep -- ' beast: ' | grep -v -- "$mark" >"$1" || true
}
# print_timeline TITLE OUTPUT: what the run of timed_zvfd OUTPUT waited for.
print_timeline() {
  local started t0 t1
  read -r started t0 t1 <"$2.window"
  python3 "$here/lib/s3_timeline.py" "$1" "$2.timeline" "$started" "$t0" "$t1" "$2.requests"
}
# faster_output OUTPUT1 SECONDS1 OUTPUT2 SECONDS2: the output of the faster run.
faster_output() { python3 -c "import sys; print(sys.argv[1] if float(sys.argv[2]) <= float(sys.argv[4]) else sys.argv[3])" "$@"; }

# timed_zvfd OUTPUT ARG...: runs zvfd with the page cache dropped and its binary loaded
# again, timed from inside its namespace; prints the seconds taken, and writes the
# processor time it and the store used into OUTPUT.cpu, and its timeline (see the
# header) into OUTPUT.timeline, OUTPUT.requests and OUTPUT.window.
timed_zvfd() {
  local times ticks offset started
  drop_caches
  "$zvfd" --help >/dev/null
  ticks=$(store_ticks)
  offset=$(stat -c %s "$rgw_log")
  started=$EPOCHREALTIME
  # The shell's own clock: a Python started for each reading would add its start-up
  # (0.03-0.15 s here) to the interval, which the reference's own clock leaves out.
  # `times` prints the shell's own processor time, then its children's: zvfd's.
  times=$("$proc_timeline" --also "$store_pids" --pressure "$1.timeline" 100 "${in_ns_command[@]}" bash -c 'out=$1; shift
    t0=$EPOCHREALTIME; "$@" >"$out" 2>&1; status=$?
    echo "$t0 $EPOCHREALTIME"; times >"$out.times"; exit $status' \
    timed "$1" "$zvfd" "${@:2}") || { cat "$1" >&2; exit 1; }
  write_cpu "$1.cpu" "$ticks" "$(tail -n 1 "$1.times")" "$(elapsed "${times% *}" "${times#* }")"
  echo "$started $times" >"$1.window"
  store_requests "$1.requests" "$offset"
  elapsed "${times% *}" "${times#* }"
}
# media-server record-name [reference-name]: prints the seconds taken. Encrypted with
# AES-256-GCM, or as $BACKUP_CIPHER says ("-C nocrypt": without encryption).
timed_backup() {
  local extra=() cipher
  [ $# -gt 2 ] && extra=(-S "$work/$3.meta")
  read -r -a cipher <<<"${BACKUP_CIPHER:--C aes-256-gcm -k /opt/zelvor/etc/bench.key}"
  timed_zvfd "$work/$2.out" -a sha2 -2 -b 16384 -c "$work/list" "${extra[@]}" -M "$1" -N "$2" -T 1 \
    -s /opt/zelvor/var/tasks/task_secret_1 -m "$work/$2.meta" "${cipher[@]}"
}
# Writes and frees as many bytes as the image holds in the tmpfs, so that the pages
# a restore takes next are backed by the host (see the header).
warm_tmpfs() {
  cp --sparse=always "$img" "$work/mem/warm"
  rm -f "$work/mem/warm"
}
timed_restore() {  # media-server record-name warm|cold tag: prints the seconds taken
  rm -rf "$work/mem/out"
  if [ "$3" = warm ]; then warm_tmpfs; else sleep 15; fi
  timed_zvfd "$work/restore-$4.out" -a sha2 -2 -b 16384 -R "$2" -M "$1" -T 1 -s /opt/zelvor/var/tasks/task_secret_1 \
    -m "$work/$2.meta" -d "$work/mem/out" -C aes-256-gcm -k /opt/zelvor/etc/bench.key
}
faster_time() { python3 -c "import sys; print(min(float(sys.argv[1]), float(sys.argv[2])))" "$1" "$2"; }

# --- the store's own limits: pack-sized objects, 16 requests at a time ----------------------
pack=$((4 * mib))
# reference_run put TAG COUNT | get-keys KEYFILE: prints the bytes per second; writes the
# processor time the client and the store used into $work/reference-TAG.cpu (put).
reference_run() {
  local out ticks
  drop_caches
  ticks=$(store_ticks)
  if [ "$1" = put ]; then
    # The second line of `times` is the processor time of the shell's children: the reference's.
    out=$("$reference" put "$S3_ENDPOINT" "$bucket" "$S3_REGION" "$keys" "ref/$2" "$3" "$pack" 16
      times >"$work/reference.times")
    write_cpu "$work/reference-$2.cpu" "$ticks" "$(tail -n 1 "$work/reference.times")" "${out% *}" "${out#* }"
  else
    out=$("$reference" get-keys "$S3_ENDPOINT" "$bucket" "$S3_REGION" "$keys" "$2" 16)
  fi
  rate "${out#* }" "${out% *}"
}
before_count=256
up_before=$(reference_run put before $before_count)

# --- full backups, and the restore -----------------------------------------------------
# Two full backups, each into an empty repository of its own: the faster counts.
full_first=$(timed_backup bench full)
full_bytes=$(stored_bytes repo/)
full_second=$(timed_backup bench2 full2)
full_time=$(faster_time "$full_first" "$full_second")
count=$(((full_bytes + pack - 1) / pack))
up_after=$(reference_run put after "$count")
up_rate=$(faster "$up_before" "$up_after")

# A peer an administrator would use instead: restic backing up the same image to the same
# store, with as many connections as the archiver keeps (its keys in its environment only).
peer_full=$(
  export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY RESTIC_PASSWORD=bench
  export RESTIC_REPOSITORY=s3:$S3_ENDPOINT/$bucket/restic RESTIC_CACHE_DIR=$work/restic-cache
  restic init >/dev/null
  drop_caches
  t0=$EPOCHREALTIME
  restic backup -q -o s3.connections=16 "$img" >/dev/null
  elapsed "$t0" "$EPOCHREALTIME"
)
peer_bytes=$(stored_bytes restic/)

# The restore fetches every pack its record names, whole: all that the full backup
# stored into the empty repository. The reference fetches those same objects.
object_sizes "$bucket" repo/packs/ | awk '{ print $1 }' >"$work/pack-keys"
restore_bytes=$(stored_bytes repo/packs/)
down_before=$(reference_run get-keys "$work/pack-keys")
restore_first=$(timed_restore bench full warm first)
restore_second=$(timed_restore bench full warm second)
restore_time=$(faster_time "$restore_first" "$restore_second")
identical=no
cmp -s "$img" "$work/mem/out/disk.img" && identical=yes
restore_cold=$(timed_restore bench full cold cold)
rm -rf "$work/mem/out"
down_after=$(reference_run get-keys "$work/pack-keys")
down_rate=$(faster "$down_before" "$down_after")

locked_first=$(timed_backup locked locked_full)
locked_second=$(timed_backup locked2 locked_full2)
locked_full_time=$(faster_time "$locked_first" "$locked_second")

# --- incrementals -----------------------------------------------------------------------
: >"$work/changed"
for i in $(seq 1 64); do
  at=$(( (RANDOM * 32768 + RANDOM) % 4095 ))
  head -c $mib /dev/urandom | tee -a "$work/changed" | dd of="$img" bs=1M seek="$at" conv=notrunc status=none
done
sync
changed_compressed=$(zstd -3 -q -c "$work/changed" | wc -c)
# Each incremental runs twice, against each of the two repositories' full backup, so
# that both store the same change: the faster counts.
inc_first=$(timed_backup bench incremental full)
inc_bytes=$(( $(stored_bytes repo/) - full_bytes ))
inc_second=$(timed_backup bench2 incremental2 full2)
inc_time=$(faster_time "$inc_first" "$inc_second")
locked_inc_first=$(timed_backup locked locked_incremental locked_full)
locked_inc_second=$(timed_backup locked2 locked_incremental2 locked_full2)
locked_inc_time=$(faster_time "$locked_inc_first" "$locked_inc_second")

# --- the confirmation of known blocks ------------------------------------------------------
# Second full backups of the image each repository holds whole (bench2 and locked2 the
# full and the incremental before it; plain and plainlocked, without encryption, a
# first full of it), twice each: the faster counts.
BACKUP_CIPHER="-C nocrypt" timed_backup plain plain_full >/dev/null
BACKUP_CIPHER="-C nocrypt" timed_backup plainlocked plainlocked_full >/dev/null
known_full() {  # media-server record-name: the faster of two second full backups
  faster_time "$(timed_backup "$1" "$2")" "$(timed_backup "$1" "${2}2")"
}
again_plain=$(BACKUP_CIPHER="-C nocrypt" known_full plain plain_again)
again_sealed=$(known_full bench2 again)
again_plain_locked=$(BACKUP_CIPHER="-C nocrypt" known_full plainlocked plainlocked_again)
again_sealed_locked=$(known_full locked2 locked_again)

full_rate=$(rate "$full_bytes" "$full_time")
restore_rate=$(rate "$restore_bytes" "$restore_time")
echo "store's upload limit:     $(mibs "$up_rate") MiB/s, the faster of $(mibs "$up_before") MiB/s before the full backup ($before_count objects of 4 MiB) and $(mibs "$up_after") MiB/s after it ($count objects), 16 requests at a time on kept connections"
echo "full backup:              stored $(mibs "$full_bytes") MiB in ${full_time} s: $(mibs "$full_rate") MiB/s (the faster of ${full_first} s and ${full_second} s)"
echo "full backup throughput:   $(ratio "$full_rate" "$up_rate")x the store's upload limit (goal >= 0.8)"
echo "peer, full backup:        restic stored $(mibs "$peer_bytes") MiB in ${peer_full} s: the archiver's full backup is $(ratio "$peer_full" "$full_time")x as fast"
# Processor time of the faster of each pair, on this machine's processors, which the
# store shares with its client.
read -r full_client full_store full_seconds _ <"$(faster_cpu "$work/full.out.cpu" "$work/full2.out.cpu")"
read -r up_client up_store up_seconds _ <"$(faster_cpu "$work/reference-before.cpu" "$work/reference-after.cpu")"
echo "processor time, full:     the archiver ${full_client} s and the store's daemons ${full_store} s in its ${full_seconds} s; the upload reference ${up_client} s and the store's daemons ${up_store} s in its ${up_seconds} s ($(nproc) processors, shared)"
echo "full backup, locked:      ${locked_full_time} s ($(ratio "$locked_full_time" "$full_time")x the plain media server's; the faster of ${locked_first} s and ${locked_second} s)"
echo "incremental:              stored $(mibs "$inc_bytes") MiB in ${inc_time} s (the faster of ${inc_first} s and ${inc_second} s); changed data compresses to $(mibs "$changed_compressed") MiB"
echo "incremental upload:       $(ratio "$inc_bytes" "$changed_compressed")x the compressed change (goal <= 1.2)"
echo "incremental, locked:      ${locked_inc_time} s (the faster of ${locked_inc_first} s and ${locked_inc_second} s): $(ratio "$locked_inc_time" "$inc_time")x the plain media server's (goal <= 1.3)"
echo "second full, known:       without encryption ${again_plain} s, each block confirmed against its pack's table; encrypted ${again_sealed} s, each pack's existence asked: $(ratio "$again_plain" "$again_sealed")x (goal <= 1.1)"
echo "second full, known, locked: without encryption ${again_plain_locked} s; encrypted ${again_sealed_locked} s: $(ratio "$again_plain_locked" "$again_sealed_locked")x (goal <= 1.1)"
echo "store's download limit:   $(mibs "$down_rate") MiB/s, the faster of $(mibs "$down_before") MiB/s before the restores and $(mibs "$down_after") MiB/s after them (the $(wc -l <"$work/pack-keys") packs the restore fetches), 16 requests at a time on kept connections"
echo "restore of the full:      fetched $(mibs "$restore_bytes") MiB in ${restore_time} s: $(mibs "$restore_rate") MiB/s (the faster of ${restore_first} s and ${restore_second} s); restored image identical: $identical"
echo "restore, tmpfs left cold: ${restore_cold} s ($(ratio "$restore_cold" "$restore_time")x the warm one's)"
echo "restore throughput:       $(ratio "$restore_rate" "$down_rate")x the store's download limit (goal >= 0.8)"

# Where a figure missed its goal: what the runs that counted waited for.
missed() { python3 -c "import sys; sys.exit(0 if eval(sys.argv[1]) else 1)" "$1"; }
if [ -n "${TIMELINE:-}" ] || missed "$locked_inc_time / $inc_time > 1.3"; then
  echo "incremental, locked:      what the runs that counted waited for"
  print_timeline "the locked incremental" \
    "$(faster_output "$work/locked_incremental.out" "$locked_inc_first" "$work/locked_incremental2.out" "$locked_inc_second")"
  print_timeline "the plain incremental" \
    "$(faster_output "$work/incremental.out" "$inc_first" "$work/incremental2.out" "$inc_second")"
fi
# faster_run NAME: the output of the faster of the two runs of known_full NAME.
faster_run() {
  local a b first
  read -r _ a b <"$work/$1.out.window"
  first=$(elapsed "$a" "$b")
  read -r _ a b <"$work/${1}2.out.window"
  faster_output "$work/$1.out" "$first" "$work/${1}2.out" "$(elapsed "$a" "$b")"
}
if [ -n "${TIMELINE:-}" ] || missed "$again_plain_locked / $again_sealed_locked > 1.1"; then
  echo "second full, known, locked: what the runs that counted waited for"
  print_timeline "the one without encryption" "$(faster_run plainlocked_again)"
  print_timeline "the encrypted one" "$(faster_run locked_again)"
fi
if [ -n "${TIMELINE:-}" ] || missed "$restore_rate / $down_rate < 0.8"; then
  echo "restore:                  what the run that counted waited for"
  print_timeline "the restore" \
    "$(faster_output "$work/restore-first.out" "$restore_first" "$work/restore-second.out" "$restore_second")"
fi
