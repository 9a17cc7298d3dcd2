#!/usr/bin/env bash
# A single-node Slurm cluster in a directory, on loopback ports, for the campaign tests:
#   slurm-cluster.sh start DIR CTLD_PORT SLURMD_PORT   (prints nothing; DIR/slurm.conf is SLURM_CONF)
#   slurm-cluster.sh stop DIR
# Started as root (CI runs as root); every daemon's files stay in DIR. Fails with one line why.
set -euo pipefail
cmd=$1 dir=$2
stop_pidfile() { [[ -f $1 ]] && kill "$(cat "$1")" 2>/dev/null || true; }
if [[ $cmd == stop ]]; then
  SLURM_CONF=$dir/slurm.conf scancel --quiet --user=root 2>/dev/null || true
  stop_pidfile "$dir/slurmd.pid"; stop_pidfile "$dir/slurmctld.pid"; stop_pidfile "$dir/munged.pid"
  exit 0
fi
for program in munged slurmctld slurmd sbatch; do
  command -v "$program" >/dev/null || { echo "$program is not installed (scripts/install-deps test)"; exit 1; }
done
mkdir -p "$dir/state" "$dir/spool"
head -c 1024 /dev/urandom >"$dir/munge.key" && chmod 400 "$dir/munge.key"
munged --force --key-file="$dir/munge.key" --socket="$dir/munge.sock" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munge.seed" || { echo "munged did not start: $(tail -1 "$dir/munged.log")"; exit 1; }
cat >"$dir/slurm.conf" <<CONF
ClusterName=tavreltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$3
SlurmdPort=$4
AuthType=auth/munge
AuthInfo=socket=$dir/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
SchedulerParameters=sched_interval=1
# An epilog, as a lab's clean-up script is: each node then tells the controller that its job has
# ended, and the controller schedules the next array task at once instead of at its next pass.
Epilog=/bin/true
NodeName=tnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=tnode Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$dir/slurm.conf
slurmctld -c || { echo "slurmctld did not start: $(tail -1 "$dir/slurmctld.log" 2>/dev/null)"; exit 1; }
slurmd -N tnode || { echo "slurmd did not start: $(tail -1 "$dir/slurmd.log" 2>/dev/null)"; exit 1; }
for _ in $(seq 100); do
  [[ $(sinfo -h -o %t 2>/dev/null) == idle ]] && exit 0
  sleep 0.2
done
echo "the node did not become idle in 20 s: $(sinfo -h -o '%t %E' 2>&1 | head -1)"
exit 1
