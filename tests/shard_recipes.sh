#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's shard recipes run for real: its Slurm job array on a
# single-node Slurm started here (munged, slurmctld and slurmd in a
# temporary directory), and its GNU parallel lines over ssh to an sshd on
# 127.0.0.1 started here, each over a small tree, one share made to fail
# with status 3 once so that the recipe's loop retries it; then the audit
# passes, and finds a record removed and a shard missing.
#
#   shard_recipes.sh RASTCONV README [slurm|parallel]...
#
# Where the machine cannot host them (not root, a program missing) it says
# so in one line and exits 77 (skipped), unless CI=true, where that fails.
set -u
rastconv=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") readme=$2
shift 2
[ $# -gt 0 ] || set -- slurm parallel

skip() {
  echo "shard_recipes: skipped: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
fail() { echo "shard_recipes: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root to run munged, slurmd and sshd"
for program in "$@"; do
  case $program in
    slurm) needed="munged slurmctld slurmd sbatch" ;;
    parallel) needed="parallel sshd ssh ssh-keygen" ;;
    *) fail "unknown recipe $program" ;;
  esac
  for p in $needed; do
    command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || skip "$p is not installed"
  done
done
PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/shard-recipes.XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in $pids; do kill -9 "$pid" 2>/dev/null; done
  [ -n "${SHARD_RECIPES_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A port nobody listens on.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The fenced block after the README's "<!-- recipe: NAME -->".
recipe() {
  awk -v name="<!-- recipe: $1 -->" '
    $0 == name { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

# A small tree, and a rastconv first in PATH that ends the first run of
# share 2 with status 3, as a lost mount would, then converts as asked.
make_tree() {
  mkdir -p "$work/archive/sub" "$work/bin"
  i=0
  while [ $i -lt 12 ]; do
    # An 8 x 2 grey rasterfile, its pixels the file's number.
    printf '\131\246\152\225\0\0\0\10\0\0\0\2\0\0\0\10\0\0\0\20\0\0\0\1\0\0\0\0\0\0\0\0' > "$work/archive/sub/$i.ras"
    head -c 16 /dev/zero | tr '\0' "\\$(printf '%03o' $((i + 40)))" >> "$work/archive/sub/$i.ras"
    i=$((i + 1))
  done
  cat > "$work/bin/rastconv" <<WRAP
#!/bin/sh
case " \$* " in
  *" --shard 2/3 "*)
    if [ ! -e "$work/failed-once" ]; then : > "$work/failed-once"; exit 3; fi ;;
esac
exec "$rastconv" "\$@"
WRAP
  chmod +x "$work/bin/rastconv"
}

# The audit: complete, then with a record removed and a report missing.
audit() {
  what=$1
  out=$(cat "$REPORTS"/report-*.json | "$rastconv" -q -r -d "$OUT" --audit-reports 3 --report - "$ARCHIVE") ||
    fail "$what: the audit finds the shards incomplete: $out"
  [ -z "$out" ] || fail "$what: the audit asks for shards $out"
  [ -e "$work/failed-once" ] || fail "$what: share 2 never failed"
  sed -i 1d "$REPORTS/report-1.json"
  rm "$REPORTS/report-3.json"
  out=$(cat "$REPORTS"/report-*.json | "$rastconv" -q -r -d "$OUT" --audit-reports 3 --report - "$ARCHIVE" 2>"$work/said")
  status=$?
  [ $status = 1 ] || fail "$what: the audit of damaged reports ended with $status"
  case $out in
    1,3|1-3) ;;
    *) fail "$what: the audit asks for shards '$out', not 1 and 3" ;;
  esac
  grep -q ': no record$' "$work/said" || fail "$what: no input said to have no record"
  echo "shard_recipes: $what: the recipe ran, share 2 retried, the audit found shards $out"
}

run_slurm() {
  d=$work/slurm
  mkdir -p "$d/state" "$d/spool" "$d/munge"
  chmod 700 "$d/munge"
  dd if=/dev/urandom of="$d/munge/munge.key" bs=1024 count=1 2>/dev/null
  chmod 400 "$d/munge/munge.key"
  munged --force --key-file="$d/munge/munge.key" --socket="$d/munge/munge.sock" \
    --pid-file="$d/munge/munged.pid" --log-file="$d/munge/munged.log" \
    --seed-file="$d/munge/munged.seed" || fail "munged did not start"
  pids="$pids $(cat "$d/munge/munged.pid")"
  host=$(hostname -s)
  cat > "$d/slurm.conf" <<CONF
ClusterName=rastconv
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$d/munge/munge.sock
CredType=cred/munge
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/slurmctld.log
SlurmdLogFile=$d/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$d/slurm.conf
  slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start: $(tail -3 "$d/slurmctld.log")"
  sleep 1
  pids="$pids $(cat "$d/slurmctld.pid" 2>/dev/null)"
  slurmd -f "$SLURM_CONF" || fail "slurmd did not start: $(tail -3 "$d/slurmd.log")"
  sleep 1
  pids="$pids $(cat "$d/slurmd.pid" 2>/dev/null)"
  tries=0
  until sinfo -h -o %t 2>/dev/null | grep -q idle; do
    tries=$((tries + 1))
    [ $tries -lt 30 ] || fail "the Slurm node never became idle: $(sinfo 2>&1 | tail -2)"
    sleep 1
  done
  recipe slurm > "$d/shards.sh"
  [ -s "$d/shards.sh" ] || fail "no Slurm recipe in $readme"
  export ARCHIVE=$work/archive OUT=$d/out REPORTS=$d/reports RETRY_WAIT=1
  mkdir -p "$REPORTS"
  PATH=$work/bin:$PATH sbatch --wait --quiet --array=1-3 --output="$d/task-%a.log" \
    --chdir="$d" "$d/shards.sh" ||
    fail "the job array failed: $(cat "$d"/task-*.log 2>/dev/null | tail -5)"
  audit slurm
}

run_parallel() {
  d=$work/parallel
  mkdir -p "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" || fail "ssh-keygen failed"
  ssh-keygen -q -t ed25519 -N '' -f "$d/user_key" || fail "ssh-keygen failed"
  cp "$d/user_key.pub" "$d/authorized_keys"
  port=$(free_port)
  cat > "$d/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $d/host_key
AuthorizedKeysFile $d/authorized_keys
PidFile $d/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
CONF
  # sshd wants its privilege separation directory.
  mkdir -p /run/sshd
  "$(command -v sshd)" -f "$d/sshd_config" -E "$d/sshd.log" || fail "sshd did not start: $(tail -3 "$d/sshd.log")"
  sleep 0.5
  pids="$pids $(cat "$d/sshd.pid" 2>/dev/null)"
  recipe parallel > "$d/recipe.sh"
  [ -s "$d/recipe.sh" ] || fail "no parallel recipe in $readme"
  export ARCHIVE=$work/archive OUT=$d/out REPORTS=$d/reports HOSTS=127.0.0.1
  mkdir -p "$REPORTS"
  rm -f "$work/failed-once"
  # parallel's defaults: ssh with the keys made here, and the PATH that
  # puts the failing rastconv first on the "remote" host.
  export PARALLEL="--ssh 'ssh -p $port -i $d/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR' --env PATH"
  PATH=$work/bin:$PATH sh "$d/recipe.sh" > "$d/recipe.out" 2>&1 ||
    fail "the parallel recipe failed: $(tail -5 "$d/recipe.out")"
  awk 'NR > 1 && $7 != 0 { bad = 1 } END { exit bad }' "$REPORTS/shards.log" ||
    fail "a share failed: $(cat "$REPORTS/shards.log")"
  audit parallel
}

make_tree
for program in "$@"; do
  rm -f "$work/failed-once"
  "run_$program"
done
